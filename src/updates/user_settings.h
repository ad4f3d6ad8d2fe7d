// The values of the settings file that belong to updates and first-run
// setup, read and checked here so the daemon's handlers stay thin: the
// install wizard's detail level and each engine's default restart policy for
// new installs. Plain functions; any thread may call them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "compose/restart.h"
#include "engine/records.h"

namespace quorl::updates {

// The wizard detail level in effect: the stored value when it is 1, 2 or 3,
// otherwise 1 (never set, or written by hand out of range).
std::int64_t WizardDetailOf(std::int64_t stored);

// Refuses a level outside 1 to 3 with "detail must be 1, 2 or 3".
Status CheckWizardDetail(std::int64_t detail);

// The engine's default restart policy for new installs: the settings' entry
// when it parses and the engine accepts its policy word, else
// "unless-stopped" without retries.
compose::Restart DefaultRestartFor(const std::map<std::string, std::string>& perEngine,
                                   std::string_view engine, const engine::Capabilities& caps);

// The defaults of the given engines (name and capabilities, in their order)
// that accept at least one policy, by engine name.
std::map<std::string, compose::Restart> RestartDefaults(
    const std::map<std::string, std::string>& perEngine,
    const std::vector<std::pair<std::string, engine::Capabilities>>& engines);

}  // namespace quorl::updates
