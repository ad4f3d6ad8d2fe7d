// The restart policy an install gives a stack: the engine's default from the
// settings, or the one the user asked for when the engine takes it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "compose/restart.h"
#include "engine/records.h"

namespace quorl::updates {

// The settings' entry for the engine when it parses, else "unless-stopped".
compose::Restart defaultRestartFor(const std::map<std::string, std::string>& perEngine,
                                   std::string_view engine);

// The asked policy when the engine lists it (a retry count only for
// on-failure), else the engine's refusal.
Result<compose::Restart> checkRestart(const engine::Capabilities& caps,
                                      const compose::Restart& asked);

}  // namespace quorl::updates
