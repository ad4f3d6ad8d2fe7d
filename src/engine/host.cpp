#include "engine/host.h"

#include <signal.h>
#include <unistd.h>

#if defined(__FreeBSD__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

#include "base/text.h"
#include "engine/support.h"

namespace quorl::engine {

bool Jailed(hostexec::Runner& runner) {
#if defined(__FreeBSD__)
  (void)runner;
  std::uint32_t v = 0;
  size_t len = sizeof v;
  if (sysctlbyname("security.jail.jailed", &v, &len, nullptr, 0) != 0) return false;
  return v == 1;
#else
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto out = runner.Output(ctx, "sysctl", {"-n", "security.jail.jailed"});
  if (!out.ok()) return false;
  auto v = ParseUint(TrimSpace(out.data));
  return v && *v == 1;
#endif
}

void ReapShellByEnv(const std::string& tag, const std::string& jail, const ReapHost& host) {
  if (tag.empty()) return;
  std::vector<std::string> args = {"-ax", "-e"};
  if (!jail.empty()) {
    args.push_back("-J");
    args.push_back(jail);
  }
  for (const char* a : {"-o", "pid=", "-o", "command="}) args.push_back(a);
  hostexec::Runner& runner = host.runner ? *host.runner : hostexec::Default();
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto out = runner.Output(ctx, host.psPath, args);
  if (!out.ok()) return;
  const auto self = static_cast<std::int64_t>(::getpid());
  for (auto pid : PidsWithEnv(out.data, tag)) {
    if (pid == self) continue;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

}  // namespace quorl::engine
