/*
 * Picks the compose command and its options by reading help and version texts. listsSubcommand
 * looks for compose among podman's indented command lines. composeVersionOf takes the first
 * readable three-part version from a line starting with podman-compose. ComposeToolFromHelp makes
 * the decision from plain strings. DetectComposeTool only gathers those strings from the runner.
 */
#include "engine/podman/compose_tool.h"

#include <array>
#include <charconv>
#include <optional>

#include "base/text.h"
#include "hostexec/runner.h"

namespace quorl::podman {
namespace {

// podman's help lists each subcommand on a line of its own: two spaces, the
// name, then blanks and its summary.
bool listsSubcommand(const std::string& help, std::string_view name) {
  for (auto line : Split(help, "\n")) {
    std::string_view l = line;
    // Only indented lines list commands; heading and description lines are skipped.
    if (!l.starts_with("  ")) continue;
    l = TrimSpace(l);
    // The name must end the line or be followed by a space: "composer" fails because the next
    // character is 'r'.
    if (l.starts_with(name) && (l.size() == name.size() || l[name.size()] == ' ')) return true;
  }
  return false;
}

// podman-compose's version as (major, minor, patch) from its --version text
// ("podman-composer version  1.0.3", later "podman-compose version 1.0.6");
// nullopt when no line tells it.
std::optional<std::array<int, 3>> composeVersionOf(const std::string& text) {
  for (auto line : Split(text, "\n")) {
    std::string_view l = TrimSpace(line);
    // Lines such as "using podman version: 4.3.1" are skipped. A line starting "podman-composer"
    // still passes this prefix test.
    if (!l.starts_with("podman-compose")) continue;
    auto at = l.find("version");
    if (at == std::string_view::npos) continue;
    // Takes the text after the seven letters of "version", trims it, drops a leading colon and
    // splits it on dots: "version: 1.2.0" gives 1, 2 and 0.
    auto parts = Split(TrimSpace(TrimPrefix(TrimSpace(l.substr(at + 7)), ":")), ".");
    // Fewer than three parts, as in "1.0", leaves the line unread and moves on to the next.
    if (parts.size() < 3) continue;
    std::array<int, 3> v{};
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
      auto digits = std::string_view(parts[i]);
      // Trailing non-digits are cut from each part before conversion; a part with no leading digit
      // makes the line unreadable.
      auto end = digits.find_first_not_of("0123456789");
      digits = digits.substr(0, end);
      ok = !digits.empty() &&
           std::from_chars(digits.data(), digits.data() + digits.size(), v[i]).ec == std::errc();
    }
    if (ok) return v;
  }
  return std::nullopt;
}

}  // namespace

std::pair<std::string, std::vector<std::string>> ComposeTool::Of(
    std::vector<std::string> args) const {
  // command.front() needs a non-empty command; the default and the value set in this file both
  // have one word or more.
  std::vector<std::string> full(command.begin() + 1, command.end());
  full.insert(full.end(), args.begin(), args.end());
  return {command.front(), std::move(full)};
}

ComposeTool ComposeToolFromHelp(const std::string& podmanHelp, const std::string& composeHelp,
                                const std::string& composePullHelp,
                                const std::string& composeVersion) {
  ComposeTool t;
  // Only when podman lacks the subcommand are the pull and version checks made; otherwise their
  // defaults of true stay.
  if (!listsSubcommand(podmanHelp, "compose")) {
    t.command = {"podman-compose"};
    // Its usage line names the positional argument ("[services ...]"); the
    // word alone also stands in the description of --force-local.
    t.pullTakesServices = composePullHelp.find("[services") != std::string::npos;
    // Arrays compare element by element, so 1.0.5 and 0.9.10 fall below 1.0.6. An unreadable
    // version leaves networkSettings true.
    if (auto v = composeVersionOf(composeVersion)) t.networkSettings = *v >= std::array{1, 0, 6};
  }
  // Decided for both command choices, from podman-compose's help alone.
  t.inPodOption = composeHelp.find("--in-pod") != std::string::npos;
  return t;
}

ComposeTool DetectComposeTool(hostexec::Runner& runner, const ContextPtr& ctx) {
  auto limit = std::chrono::seconds(5);
  // Each call gets its own 5 s limit taken from ctx, so one slow tool does not shorten another's
  // time.
  auto podmanHelp = runner.CombinedOutput(Context::WithTimeout(ctx, limit), "podman", {"--help"});
  auto composeHelp =
      runner.CombinedOutput(Context::WithTimeout(ctx, limit), "podman-compose", {"--help"});
  auto pullHelp = runner.CombinedOutput(Context::WithTimeout(ctx, limit), "podman-compose",
                                        {"pull", "--help"});
  auto version = runner.CombinedOutput(Context::WithTimeout(ctx, limit), "podman-compose",
                                      {"--version"});
  // A call that failed is read as empty text, which lacks every feature. An empty podman help
  // selects podman-compose.
  return ComposeToolFromHelp(podmanHelp.ok() ? podmanHelp.data : "",
                             composeHelp.ok() ? composeHelp.data : "",
                             pullHelp.ok() ? pullHelp.data : "", version.ok() ? version.data : "");
}

}  // namespace quorl::podman
