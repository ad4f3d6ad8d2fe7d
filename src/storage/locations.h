// App-data locations: the host folders under which installs place each app's
// folders. The settings' list when it has entries, else one location (the
// storage-base variable, else "containers" in the data root); the check that
// keeps system folders and the daemon's own folder out of the list; the clean
// list a save stores. Pure functions (UnsafeDataLocation reads the file
// system to resolve links); any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorl::storage {

// "containers" in the data root: the location when nothing else is set.
std::string DefaultAppData(std::string_view dataRoot);

// The default location: the first configured one, else envBase (the
// QUORL_STORAGE_BASE setting) when not empty, else DefaultAppData.
std::string StorageBase(const std::vector<std::string>& appData, std::string_view envBase,
                        std::string_view dataRoot);

// The locations offered for installs; never empty.
std::vector<std::string> AppDataLocations(const std::vector<std::string>& appData,
                                          std::string_view envBase, std::string_view dataRoot);

// The requested location (trimmed) when it is one of the locations exactly,
// else the first location.
std::string ChooseAppData(std::string_view requested, const std::vector<std::string>& locations);

// Why the folder cannot hold app data, or "" when it can: it is a system
// folder, lies inside one that the system owns (/etc, /usr but not
// /usr/home, /var/db, ...) or holds the data root; the same for the folder a
// link in the path leads to. A folder below the data root is the daemon's own
// and passes the inside test.
std::string UnsafeDataLocation(std::string_view path, std::string_view dataRoot);

// The list a save of the locations stores: base alone when the list is empty
// and base is not blank; entries trimmed of white space and of trailing "/"
// (except "/" itself), empty ones and repeats dropped, order kept. Fails
// (kInvalid) with the text to answer for the first entry that is not
// absolute or not acceptable.
Result<std::vector<std::string>> CleanLocations(const std::vector<std::string>& locations,
                                                std::string_view base, std::string_view dataRoot);

}  // namespace quorl::storage
