// File helpers. State files are always written atomically: a temporary file in
// the same folder, fsync, rename over the target, fsync the folder, so readers
// see the old or the new content, never a mix, and a crash loses no file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorl {

// Writes data to path atomically with the given mode. On failure the old file
// is intact and no temporary file is left behind.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// Reads a whole file. A missing file fails with kind kNotFound.
Result<std::string> ReadFile(const std::string& path);

// Creates the folder and its parents (mkdir -p) with the mode for new ones.
Status MakeDirs(const std::string& path, mode_t mode = 0755);

// True when path exists (any kind of file).
bool PathExists(const std::string& path);

// Removes the temporary files of atomic writes (regular files whose name
// holds ".tmp-") directly in dir that were last changed more than olderThan
// seconds ago: what a crash in the middle of a write leaves behind. Links are
// never followed. Returns how many went; a folder that cannot be read is none.
int RemoveStaleTemporaries(const std::string& dir, long olderThan);

}  // namespace quorl
