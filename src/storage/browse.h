// The folder browser: listing a host folder's subfolders, and creating a
// folder, which is allowed only inside the storage the daemon manages (the
// app-data locations and the folders of the folder sets). Works on the real
// file system; any thread may call these.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/folder_sets.h"

namespace quorl::storage {

struct BrowseEntry {
  std::string name;
  bool isDir = true;  // only folders are listed
};

struct Listing {
  std::vector<BrowseEntry> entries;  // sorted by name, byte order
  std::string parent;                // the folder above path; "" at "/"
  std::string path;                  // the folder listed
  std::string requested;             // the path asked for, cleaned
};
// {"entries","parent","path","requested"}; entries never null.
void to_json(nlohmann::ordered_json& j, const Listing& l);

// Lists the subfolders (links to folders included) of the nearest existing
// folder at or above path ("" means "/"). Fails with kInvalid "path must be
// absolute" for a relative path, and with the reading error.
Result<Listing> ListFolders(std::string_view path);

// The roots folders may be created in: the app-data locations, then every
// absolute folder of every set that is not a template ("{{"), each cleaned;
// a root that could not hold app data is left out.
std::vector<std::string> ManagedRoots(const std::vector<std::string>& appDataLocations,
                                      const std::vector<FolderSet>& sets,
                                      std::string_view dataRoot);

// Whether path is one of the roots or lies inside one ("/" is never a root).
bool UnderManagedStorage(std::string_view path, const std::vector<std::string>& roots);

struct Owner {
  std::int64_t uid = 0;
  std::int64_t gid = 0;
};

// Creates name (one or more levels) in the folder path and returns the
// target. The target must be under a managed root. Missing levels above the
// root belong to system (the daemon's own user), the root and everything
// below it to apps; all get mode 0755. The folders are made the way app
// folders are (manifest::MkdirOwned: confined below the deepest existing
// folder, no untrusted links followed). Fails with kInvalid ("path must be
// absolute", "invalid directory name"), kPermission for a target outside
// the roots, and kPermission with the creation's own text when it fails.
Result<std::string> MakeFolder(std::string_view path, std::string_view name,
                               const std::vector<std::string>& roots, Owner system, Owner apps);

}  // namespace quorl::storage
