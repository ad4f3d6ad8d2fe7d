// The host's system folders: folders that never hold app data and that the
// daemon never hands to an app. Shared by the checks of app-data locations
// and of the data folders an app asks for. Pure; any thread.
#pragma once

#include <string_view>

namespace quorl {

// True when the cleaned path is one of the system folders ("/", "/etc",
// "/usr/local", "/var/db", ...). The path is compared as given: clean it (and
// resolve its links, where that matters) first.
bool IsSystemFolder(std::string_view cleanPath);

}  // namespace quorl
