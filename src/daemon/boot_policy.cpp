/*
 * Implements the start-on-boot decisions: the boot marker test, the restart policies gathered from
 * compose or from the stack state, and the start verdict.
 */
#include "daemon/boot_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "base/log.h"
#include "compose/restart.h"

namespace quorl::daemon {

bool hostBooted(const std::string& marker) {
  struct stat sb {};
  // An existing marker means the daemon already ran since boot; only a failed stat, for any
  // reason, counts as a fresh boot.
  if (::stat(marker.c_str(), &sb) == 0) return false;
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    Logf("start-on-boot: {}: {}", marker, ErrnoError("open " + marker));
    return true;
  }
  ::fchmod(fd, 0644);
  ::close(fd);
  return true;
}

std::map<std::string, std::string> bootRestarts(const stack::Stack& st,
                                                const engine::Capabilities& caps) {
  std::map<std::string, std::string> out;
  if (caps.restartOnExit) {
    for (auto& [service, policy] : compose::ServiceRestarts(st.compose)) {
      if (!policy.empty()) out.emplace(service, policy);
    }
    return out;
  }
  if (!caps.restartPolicies.empty() && st.state && !st.state->restart.empty()) {
    out.emplace("", st.state->restart);
  }
  return out;
}

bool bootStart(std::string_view desired, const std::map<std::string, std::string>& policies,
               bool hostJustBooted) {
  // An empty map starts with allNo false, so having no policies never counts as all no and a
  // running stack still starts.
  bool allNo = !policies.empty();
  bool someAlways = false;
  for (const auto& [service, text] : policies) {
    auto r = compose::ParseRestart(text);
    if (!r || r->Policy != "no") allNo = false;
    if (r && r->Policy == "always") someAlways = true;
  }
  if (desired == "running") return !allNo;
  if (desired == "stopped") return hostJustBooted && someAlways;
  return false;
}

}  // namespace quorl::daemon
