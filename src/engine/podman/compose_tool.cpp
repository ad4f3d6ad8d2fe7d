#include "engine/podman/compose_tool.h"

#include "base/text.h"
#include "hostexec/runner.h"

namespace quorl::podman {
namespace {

// podman's help lists each subcommand on a line of its own: two spaces, the
// name, then blanks and its summary.
bool listsSubcommand(const std::string& help, std::string_view name) {
  for (auto line : Split(help, "\n")) {
    std::string_view l = line;
    if (!l.starts_with("  ")) continue;
    l = TrimSpace(l);
    if (l.starts_with(name) && (l.size() == name.size() || l[name.size()] == ' ')) return true;
  }
  return false;
}

}  // namespace

std::pair<std::string, std::vector<std::string>> ComposeTool::Of(
    std::vector<std::string> args) const {
  std::vector<std::string> full(command.begin() + 1, command.end());
  full.insert(full.end(), args.begin(), args.end());
  return {command.front(), std::move(full)};
}

ComposeTool ComposeToolFromHelp(const std::string& podmanHelp, const std::string& composeHelp,
                                const std::string& composePullHelp) {
  ComposeTool t;
  if (!listsSubcommand(podmanHelp, "compose")) {
    t.command = {"podman-compose"};
    // Its usage line names the positional argument ("[services ...]"); the
    // word alone also stands in the description of --force-local.
    t.pullTakesServices = composePullHelp.find("[services") != std::string::npos;
  }
  t.inPodOption = composeHelp.find("--in-pod") != std::string::npos;
  return t;
}

ComposeTool DetectComposeTool(hostexec::Runner& runner, const ContextPtr& ctx) {
  auto limit = std::chrono::seconds(5);
  auto podmanHelp = runner.CombinedOutput(Context::WithTimeout(ctx, limit), "podman", {"--help"});
  auto composeHelp =
      runner.CombinedOutput(Context::WithTimeout(ctx, limit), "podman-compose", {"--help"});
  auto pullHelp = runner.CombinedOutput(Context::WithTimeout(ctx, limit), "podman-compose",
                                        {"pull", "--help"});
  return ComposeToolFromHelp(podmanHelp.ok() ? podmanHelp.data : "",
                             composeHelp.ok() ? composeHelp.data : "",
                             pullHelp.ok() ? pullHelp.data : "");
}

}  // namespace quorl::podman
