// What the generated source (written by webui_embed at build time) defines.
// Only files.cpp and the generator's output include this.
#pragma once

#include <cstddef>
#include <string_view>

#include "webui/files.h"

namespace quorl::webui::internal {

extern const File kFiles[];
extern const std::size_t kFileCount;
extern const std::string_view kScriptHash;
extern const bool kPlaceholder;

}  // namespace quorl::webui::internal
