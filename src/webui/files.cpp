/*
 * Looks up files in the generated table, which is sorted by path, by binary search after dropping
 * one leading slash.
 */
#include "webui/files.h"

#include <algorithm>

#include "webui/generated.h"

namespace quorl::webui {

std::span<const File> Files() { return {internal::kFiles, internal::kFileCount}; }

const File* Find(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  auto files = Files();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  // Only an exact path match counts; a lower_bound landing on "assets/x.js" for "assets" still
  // gives nullptr.
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

std::string_view ScriptHash() { return internal::kScriptHash; }

bool IsPlaceholder() { return internal::kPlaceholder; }

}  // namespace quorl::webui
