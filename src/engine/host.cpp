/*
 * Implements the host-facing helpers. Jailed reads security.jail.jailed natively on FreeBSD and
 * through the runner elsewhere. ReapShellByEnv builds a process listing, either from a /proc-style
 * folder or from ps output, and hands it to PidsWithEnv. It then sends SIGKILL to every matching
 * pid except the daemon's own.
 */
#include "engine/host.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#if defined(__FreeBSD__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

#include "base/file.h"
#include "base/text.h"
#include "engine/support.h"

namespace quorl::engine {

bool Jailed(hostexec::Runner& runner) {
#if defined(__FreeBSD__)
  (void)runner;
  std::uint32_t v = 0;
  size_t len = sizeof v;
  // Any failure, an unknown setting name included, counts as not jailed.
  if (sysctlbyname("security.jail.jailed", &v, &len, nullptr, 0) != 0) return false;
  return v == 1;
#else
  // Five seconds bound the sysctl command, so a stuck host program cannot hang the caller.
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto out = runner.Output(ctx, "sysctl", {"-n", "security.jail.jailed"});
  if (!out.ok()) return false;
  // Only output that trims and parses to exactly 1 counts: "0", "yes" or an unparsable reply give
  // false.
  auto v = ParseUint(TrimSpace(out.data));
  return v && *v == 1;
#endif
}

namespace {

// The processes of procDir as `ps -ax -e -o pid= -o command=` would list them:
// a line each, the pid and then the environment entries separated by blanks
// (line breaks inside values become blanks so no line is split).
std::string procListing(const std::string& procDir) {
  std::string out;
  DIR* d = ::opendir(procDir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Only all-digit names are process folders; ".", ".." and other entries are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    auto env = ReadFile(procDir + "/" + std::string(name) + "/environ");
    // A process whose environ cannot be read, for example one that has already exited, is left
    // out.
    if (!env) continue;
    for (char& c : *env) {
      // NUL separators and newlines become blanks, so each process stays on one line in the layout
      // PidsWithEnv reads from ps.
      if (c == '\0' || c == '\n') c = ' ';
    }
    out += std::string(name) + " " + *env + "\n";
  }
  ::closedir(d);
  return out;
}

}  // namespace

void ReapShellByEnv(const std::string& tag, const std::string& jail, const ReapHost& host) {
  if (tag.empty()) return;
  // The daemon's own pid is taken once, so it is never signalled even if its environment holds the
  // tag.
  const auto self = static_cast<std::int64_t>(::getpid());
  // A non-empty procDir takes this path and returns early; the jail argument is not used on it.
  if (!host.procDir.empty()) {
    for (auto pid : PidsWithEnv(procListing(host.procDir), tag)) {
      if (pid != self) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    return;
  }
  std::vector<std::string> args = {"-ax", "-e"};
  // -J narrows the listing to the named jail; an empty jail lists every process of the host.
  if (!jail.empty()) {
    args.push_back("-J");
    args.push_back(jail);
  }
  for (const char* a : {"-o", "pid=", "-o", "command="}) args.push_back(a);
  // A null runner in ReapHost falls back to the process-wide default runner.
  hostexec::Runner& runner = host.runner ? *host.runner : hostexec::Default();
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto out = runner.Output(ctx, host.psPath, args);
  // A failed or timed-out ps (ten seconds) ends the reap without killing anything.
  if (!out.ok()) return;
  for (auto pid : PidsWithEnv(out.data, tag)) {
    if (pid == self) continue;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

}  // namespace quorl::engine
