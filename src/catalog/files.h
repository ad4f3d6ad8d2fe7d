// File helpers of the catalog cache (for the catalog module's own files).
// Cache files are replaced by rename, so a reader sees the old or the new
// whole file. Pure functions over the file system; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorl::catalog::internal {

// Writes bytes to a new ".tmp-" file with a random suffix in folder, mode
// 0644 (flushed to disk when sync), and returns its path. On failure nothing
// is left behind.
Result<std::string> stageFile(const std::string& folder, std::string_view bytes, bool sync);

// Renames a staged file over path; removes the staged file when that fails.
Status commitFile(const std::string& staged, const std::string& path);

// stageFile in path's folder, then commitFile.
Status writeAtomic(const std::string& path, std::string_view bytes);

// The names in a folder, sorted; none when it cannot be read.
std::vector<std::string> listNames(const std::string& folder);

// The first of the sorted names that begins with prefix, or "".
std::string firstWithPrefix(const std::vector<std::string>& sorted, std::string_view prefix);

}  // namespace quorl::catalog::internal
