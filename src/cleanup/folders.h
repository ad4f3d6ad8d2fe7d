// The folder rules of a stack's data: which host folders a stack mounts,
// which of them lie in an app-data location, which other stacks bind, and
// how much a folder holds. The delete plan decides with them what a delete
// with data removes; the left-over data view decides with them what no stack
// uses any more. Plain functions (some read the file system); any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "compose/mounts.h"
#include "stack/manager.h"

namespace quorl::cleanup {

// One volume of a director service, as the AppJail engine reads it.
struct DirectorVolume {
  std::string service;
  std::string source;  // host path (or device), "" for a named volume
  std::string name;    // the volume's name
  std::string dest;
  bool readOnly = false;
  std::vector<std::string> options;
};
// The volumes of a director text's services; the AppJail engine supplies it.
using DirectorVolumes = std::function<std::vector<DirectorVolume>(const stack::Stack&)>;

// True when the cleaned path is root or lies below it, compared lexically
// (no link is followed).
bool Within(std::string_view path, std::string_view root);

// Like Within, after following the links of both paths as far as they exist:
// a path that reaches root through a symbolic link lies within it too.
bool WithinResolved(std::string_view path, std::string_view root);

// The path with every symbolic link of its existing part followed, cleaned;
// the cleaned path itself when nothing of it can be resolved.
std::string Resolved(std::string_view path);

// True when some bind mount with an absolute source lies Within folder.
bool BindsInside(const std::vector<compose::Mount>& mounts, std::string_view folder);

// True when the path itself (a symbolic link is not followed) is a directory;
// false on any error.
bool IsRealDir(const std::string& path);

struct FolderSize {
  std::int64_t bytes = 0;  // regular files below the folder
  bool more = false;       // the walk stopped at its limit; the real size is larger
};
// Adds up the regular files below path without following links; entries that
// cannot be read are skipped. Stops when limit has passed on clock.
FolderSize DirSize(const std::string& path, Clock::Duration limit, Clock& clock = RealClock());

// The stack's mounts: those of its compose text with its environment, or,
// with a director text, those of its director services (none while no
// director reader is given).
std::vector<compose::Mount> StackMounts(const stack::Stack& st,
                                        const DirectorVolumes& director = nullptr);

// The folders that may hold a stack's own data, in order: the app-data
// locations, storageBase (the QUORL_STORAGE_BASE value), and "containers" and
// "volumes" in the data root; each cleaned, kept once, and only when it is
// absolute, not "/" and unsafe gives no reason against it.
std::vector<std::string> DataLocations(const std::vector<std::string>& appDataLocations,
                                       std::string_view storageBase, std::string_view dataRoot,
                                       const std::function<std::string(std::string_view)>& unsafe);

// The cleaned absolute bind sources of every other stack that loads.
std::vector<std::string> OtherStacksBinds(const stack::Manager& store, std::string_view name,
                                          const DirectorVolumes& director = nullptr);

}  // namespace quorl::cleanup
