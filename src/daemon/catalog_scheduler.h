// The automatic catalog refresh: the interval setting ("catalogRefresh" in
// settings.json) and the rules the scheduler thread (Server::
// runCatalogScheduler) follows. Pure functions; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "daemon/settings.h"

namespace quorl::daemon {

// The interval of a setting value: "off" 0, "1h", "6h", "24h"; nullopt for
// any other value.
std::optional<std::chrono::seconds> catalogRefreshInterval(std::string_view value);

// The stored setting when it is one of the four values, else "6h".
std::string catalogRefreshOf(const Settings& settings);

// "" for the zero time, else the time in UTC as RFC 3339 with whole seconds
// ("2026-12-12T07:00:00Z").
std::string rfc3339OrEmpty(Clock::SysTime t);

}  // namespace quorl::daemon
