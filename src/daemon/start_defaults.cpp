/*
 * Supplies start-up with the host mode, an upgrade snapshot that makes nothing and returns "", and
 * the merge that adds each built-in catalog source only the first time it is offered.
 */
#include "daemon/start_defaults.h"

#include <algorithm>

#include "base/file.h"
#include "base/text.h"
#include "doctor/host_mode.h"

namespace quorl::daemon {

std::string hostMode() { return doctor::hostMode(); }

Result<std::string> snapshotOnUpgrade(const std::string&, std::string_view) {
  return std::string();
}

std::pair<std::vector<catalog::Source>, std::vector<std::string>> newDefaults(
    std::vector<catalog::Source> configured, const std::vector<catalog::Source>& builtins,
    bool bootstrapped, std::vector<std::string> offered) {
  // Example: bootstrapped, builtins A and B, nothing offered. A counts as offered and is skipped,
  // so only B can be appended.
  if (offered.empty() && bootstrapped && !builtins.empty()) offered.push_back(builtins[0].id);
  auto trimmed = [](std::string_view u) { return std::string(TrimRight(u, "/")); };
  for (const auto& b : builtins) {
    if (std::find(offered.begin(), offered.end(), b.id) != offered.end()) continue;
    offered.push_back(b.id);
    bool present = std::any_of(configured.begin(), configured.end(), [&](const auto& c) {
      return c.id == b.id || trimmed(c.url) == trimmed(b.url);
    });
    if (!present) configured.push_back(b);
  }
  return {std::move(configured), std::move(offered)};
}

}  // namespace quorl::daemon
