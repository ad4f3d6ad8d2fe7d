/*
 * Picks a stack's restart policy: the per-engine default from the settings, or a requested policy
 * checked against the policies the engine accepts.
 */
#include "updates/restart_choice.h"

#include <algorithm>

#include "base/text.h"

namespace quorl::updates {

compose::Restart defaultRestartFor(const std::map<std::string, std::string>& perEngine,
                                   std::string_view engine) {
  // An entry that does not parse falls through to the unless-stopped default, just like a missing
  // one.
  if (auto it = perEngine.find(std::string(engine)); it != perEngine.end()) {
    if (auto r = compose::ParseRestart(it->second)) return *r;
  }
  return compose::Restart{"unless-stopped", 0};
}

Result<compose::Restart> checkRestart(const engine::Capabilities& caps,
                                      const compose::Restart& asked) {
  if (caps.restartPolicies.empty()) {
    return Fail("this engine does not take a restart policy from quorl");
  }
  compose::Restart r = asked;
  r.Policy = std::string(TrimSpace(r.Policy));
  // A retry count survives only for on-failure with a non-negative count, so {"always", 3} becomes
  // {"always", 0}.
  if (r.Policy != "on-failure" || r.Retries < 0) r.Retries = 0;
  const auto& ok = caps.restartPolicies;
  if (std::find(ok.begin(), ok.end(), r.Policy) == ok.end()) {
    return Failf("unknown restart policy {} on this engine: {}", Quote(asked.Policy),
                 Join(ok, ", "));
  }
  return r;
}

}  // namespace quorl::updates
