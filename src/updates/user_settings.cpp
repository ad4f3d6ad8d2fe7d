/*
 * Turns the stored update and first-run settings into values in effect: the wizard detail level
 * falls back to 1 outside 1 to 3, and a stored restart default counts only when the engine lists
 * its policy.
 */
#include "updates/user_settings.h"

#include <algorithm>

namespace quorl::updates {

std::int64_t WizardDetailOf(std::int64_t stored) { return stored >= 1 && stored <= 3 ? stored : 1; }

Status CheckWizardDetail(std::int64_t detail) {
  if (detail < 1 || detail > 3) return Fail("detail must be 1, 2 or 3");
  return {};
}

compose::Restart DefaultRestartFor(const std::map<std::string, std::string>& perEngine,
                                   std::string_view engine, const engine::Capabilities& caps) {
  // No entry, an entry ParseRestart refuses, or a policy the engine does not list all fall through
  // to unless-stopped with 0 retries.
  if (auto it = perEngine.find(std::string(engine)); it != perEngine.end()) {
    auto r = compose::ParseRestart(it->second);
    const auto& ok = caps.restartPolicies;
    if (r && std::find(ok.begin(), ok.end(), r->Policy) != ok.end()) return *r;
  }
  return compose::Restart{"unless-stopped", 0};
}

std::map<std::string, compose::Restart> RestartDefaults(
    const std::map<std::string, std::string>& perEngine,
    const std::vector<std::pair<std::string, engine::Capabilities>>& engines) {
  std::map<std::string, compose::Restart> out;
  for (const auto& [name, caps] : engines) {
    // An engine listing no policies gets no key at all; a name repeated in engines keeps its last
    // result.
    if (caps.restartPolicies.empty()) continue;
    out[name] = DefaultRestartFor(perEngine, name, caps);
  }
  return out;
}

}  // namespace quorl::updates
