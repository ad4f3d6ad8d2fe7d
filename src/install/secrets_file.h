// Where an install keeps the secret values of an app's data folder, so that
// a new install on the same data reuses them after the stack was deleted.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorl::install {

// <dataRoot>/secrets/<escaped>.env: the data folder cleaned and written as
// one URL path segment ("/" becomes "%2F"), so /tank/apps/wiki gives
// "<dataRoot>/secrets/%2Ftank%2Fapps%2Fwiki.env".
std::string SecretsPath(std::string_view dataRoot, std::string_view dataFolder);

}  // namespace quorl::install
