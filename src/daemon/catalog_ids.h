// Catalog source ids: made from a source's name, used as a folder name in the
// catalog cache and as a path element of the catalog routes. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace quorl::daemon {

// The name in lower case keeping a-z and 0-9; each run of other characters
// becomes one "-" once something was kept; no trailing "-".
std::string slugify(std::string_view name);

// Whether id may name a configured source: not empty, a single safe path
// element (no "/", not "." or ".."), and none of the names the routes and
// the cache reserve ("local" for the seed and the seed's "icons" and
// "manifests" folders, "reorder" for the reorder route).
bool validSourceID(std::string_view id);

}  // namespace quorl::daemon
