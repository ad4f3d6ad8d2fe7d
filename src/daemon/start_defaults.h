// The least of the updates, health and host-doctor area that start-up and the
// about route need, until that area is built here in its place: the host
// mode, the upgrade snapshot (nothing to do yet) and the merge of the
// built-in catalog sources. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "catalog/source.h"

namespace quorl::daemon {

// "container" when the daemon runs inside a jail, else "host".
std::string hostMode();

// Snapshots the data root when the daemon's version changed. Returns the
// snapshot folder, "" when none was made. Not built yet: makes none.
Result<std::string> snapshotOnUpgrade(const std::string& dataRoot, std::string_view version);

// Merges the built-in sources into the configured ones. When no id was
// recorded as offered but the catalogs were bootstrapped, the first built-in
// counts as offered; then every built-in whose id was never offered is
// recorded and appended unless a configured source has its id or its URL
// (compared without a trailing "/"). A source the user removed is therefore
// not added again. Returns the sources and the offered ids.
std::pair<std::vector<catalog::Source>, std::vector<std::string>> newDefaults(
    std::vector<catalog::Source> configured, const std::vector<catalog::Source>& builtins,
    bool bootstrapped, std::vector<std::string> offered);

}  // namespace quorl::daemon
