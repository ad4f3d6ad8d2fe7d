/*
 * Builds the adoption proposal for one unmanaged entry by trying its sources in a fixed order: the
 * entry's refusal, then a spec the engine already made, then the project's first compose file,
 * then the recorded run arguments. The compose import checks the file's name and type before
 * reading it, rewrites relative paths against the working folder, picks up the folder's .env, and
 * probes the service unit through the runner. Whichever source wins, the result then goes through
 * the banner pass, which may edit matching services and append the variable's default to the
 * environment text.
 */
#include "adopt/spec.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>

#include "base/file.h"
#include "base/text.h"
#include "compose/adopt.h"
#include "compose/env.h"
#include "compose/paths.h"
#include "stack/stack.h"

namespace quorl::adopt {
namespace {

// The bare name is the key looked up in the parsed environment and written as the default line;
// the ${...} form below is what the compose and director texts are searched for.
constexpr char kBannerVar[] = "CORVANTINE_BANNER";
constexpr char kBannerRef[] = "${CORVANTINE_BANNER}";

// The whole path is lowered first, so "Compose.YML" passes; a folder can pass too, which the stat
// check in readComposeFile then refuses.
bool composeName(std::string_view path) {
  std::string lower = ToLower(path);
  return lower.ends_with(".yml") || lower.ends_with(".yaml");
}

// The project's compose file; only a regular file with a compose file's name,
// so that a label cannot make the daemon show any file of the host.
Result<std::string> readComposeFile(const std::string& path) {
  if (!composeName(path)) {
    return Fail(fmt::format("{} is not a compose file (*.yml or *.yaml)", path),
                ErrorKind::kInvalid);
  }
  // When stat fails, for example for a missing file, this check is skipped and ReadFile reports
  // the error; a directory named compose.yaml is refused here.
  struct stat sb {};
  if (::stat(path.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode)) {
    return Fail(fmt::format("{} is not a file", path), ErrorKind::kInvalid);
  }
  return ReadFile(path);
}

}  // namespace

bool UnitEnabled(const ContextPtr& ctx, hostexec::Runner& runner, const std::string& unit) {
  // The runner is never called for these units, since a leading "-" would reach systemctl as an
  // option such as --user.
  if (unit.empty() || unit.starts_with("-")) return false;
  // The probe gets its own two-second deadline derived from ctx, and Cancel ends that child
  // context once the output is in.
  auto limited = Context::WithTimeout(ctx, std::chrono::seconds(2));
  auto out = runner.Output(limited, "systemctl", {"is-enabled", unit});
  limited->Cancel();
  // Only the exact word "enabled" counts after trimming; "enabled-runtime", "disabled" or a
  // failing run all give false.
  return out.ok() && TrimSpace(out.data) == "enabled";
}

Result<engine::AdoptSpec> ImportSpec(const ContextPtr& ctx, hostexec::Runner& runner,
                                     const engine::Unmanaged& entry) {
  // Only the first compose file is used; a relative "compose.yml" with workDir "/srv/shop" becomes
  // "/srv/shop/compose.yml".
  if (entry.composeFiles.empty()) return Fail("the project has no compose file");
  std::string path = entry.composeFiles.front();
  if (!path.starts_with("/")) path = CleanPath(entry.workDir + "/" + path);
  auto text = readComposeFile(path);
  if (!text) return WrapFail("read the project's compose file", text.error());
  // Relative paths in the text, such as ./data:/data, are rewritten against workDir so that the
  // copy still points at the project's data.
  auto abs = compose::AbsolutePaths(*text, entry.workDir);
  if (!abs) return std::unexpected(abs.error());
  engine::AdoptSpec spec;
  spec.service = entry.project;
  spec.compose = *abs;
  // A missing or unreadable .env is not an error; env then stays empty.
  if (auto env = ReadFile(CleanPath(entry.workDir + "/.env"))) spec.env = *env;
  spec.notes.push_back("Imported from " + path +
                       "; that file stays where it is, quorl keeps its own copy.");
  // The unit note is added only when the probe reports enabled, since the unit and the adopted
  // stack would both start the project.
  if (UnitEnabled(ctx, runner, entry.unit)) {
    spec.notes.push_back("The systemd unit " + entry.unit +
                         " also runs this project: turn it off (systemctl disable --now " +
                         entry.unit + "), or both will start it.");
  }
  return spec;
}

void BannerAdoptSpec(std::optional<engine::AdoptSpec>& spec) {
  if (!spec) return;
  // The environment is parsed once here and used both by BannerCompose and by the "already set"
  // check below.
  auto env = stack::ParseEnv(spec->env);
  if (!spec->compose.empty()) {
    // If BannerCompose fails, the compose text is kept as it was.
    if (auto t = compose::BannerCompose(spec->compose, env)) spec->compose = *t;
  }
  // The director text is searched as well, although this pass never edits it.
  bool refers = spec->compose.find(kBannerRef) != std::string::npos ||
                spec->director.find(kBannerRef) != std::string::npos;
  // A value the proposal already sets, even an empty one, is kept. Without a final newline,
  // "TZ=UTC" first becomes "TZ=UTC\n" so that the default lands on its own line.
  if (refers && !env.contains(kBannerVar)) {
    if (!spec->env.empty() && !spec->env.ends_with("\n")) spec->env += "\n";
    spec->env += std::string(kBannerVar) + "=color\n";
  }
}

Result<engine::AdoptSpec> AdoptSpec(const ContextPtr& ctx, hostexec::Runner& runner,
                                    const engine::Unmanaged& entry) {
  // A refusal wins over every source, including a spec the engine already made.
  if (!entry.unadoptable.empty()) return Fail(entry.unadoptable, ErrorKind::kConflict);
  std::optional<engine::AdoptSpec> spec;
  // The spec beats a compose project, which beats run arguments; only the first source present is
  // used.
  if (entry.spec) {
    spec = *entry.spec;
  } else if (!entry.composeFiles.empty()) {
    auto s = ImportSpec(ctx, runner, entry);
    if (!s) return std::unexpected(s.error());
    spec = std::move(*s);
  } else if (!entry.runArgs.empty()) {
    // Errors from the conversion, such as one for a "podman exec" line, are returned unchanged.
    auto a = compose::FromRunArgs(entry.runArgs);
    if (!a) return std::unexpected(a.error());
    spec = engine::AdoptSpec{};
    spec->service = a->Service;
    spec->compose = a->Compose;
    spec->env = a->Env;
    spec->notes = a->Notes;
  } else {
    return Fail("nothing recorded to recreate " + entry.name + " from", ErrorKind::kConflict);
  }
  // The banner pass runs whichever source won, including the copy of the engine's spec.
  BannerAdoptSpec(spec);
  return *spec;
}

}  // namespace quorl::adopt
