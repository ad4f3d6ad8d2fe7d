// The restart-policy decisions behind start-on-boot: whether this is the
// daemon's first start since the host booted (a marker file that the host
// empties at boot), a stack's restart policies by service, and whether a
// stack is to be started. They belong with the restart policies of the
// updates area, which may replace the server's BootPolicy at start-up
// (Server::setBootPolicy); the default here is the whole decision as it
// stands. Stateless apart from the marker path; any thread may call it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "engine/backend.h"
#include "stack/stack.h"

namespace quorl::daemon {

// Its absence at daemon start means the host booted since the daemon last ran.
inline constexpr std::string_view kBootMarker = "/var/run/dovuva.booted";

// True on the first start since the host booted: the marker does not exist
// yet. It is then created empty (mode 0644); a failure to write it is logged
// and the start still counts as after a boot.
bool hostBooted(const std::string& marker);

// The stack's restart policies by service: for an engine that restarts what
// exits, the policy texts of the compose services that set one; otherwise,
// for an engine that takes policies, the state's boot-only policy under the
// key "" (the whole stack); else none.
std::map<std::string, std::string> bootRestarts(const stack::Stack& st,
                                                const engine::Capabilities& caps);

// Whether start-on-boot brings the stack up. Desired "running" starts unless
// there are policies and every one reads "no"; desired "stopped" starts only
// right after a host boot when some policy reads "always"; nothing else
// starts. A policy text that does not read counts as neither "no" nor
// "always".
bool bootStart(std::string_view desired, const std::map<std::string, std::string>& policies,
               bool hostJustBooted);

class BootPolicy {
 public:
  explicit BootPolicy(std::string marker = std::string(kBootMarker)) : marker_(std::move(marker)) {}
  virtual ~BootPolicy() = default;

  virtual bool hostBooted() { return daemon::hostBooted(marker_); }
  virtual std::map<std::string, std::string> bootRestarts(const stack::Stack& st,
                                                          engine::Backend& backend) {
    return daemon::bootRestarts(st, backend.Capabilities());
  }
  virtual bool bootStart(std::string_view desired,
                         const std::map<std::string, std::string>& policies, bool hostJustBooted) {
    return daemon::bootStart(desired, policies, hostJustBooted);
  }

 private:
  const std::string marker_;
};

}  // namespace quorl::daemon
