// Rewrites the relative host paths of an adopted compose project (bind-mount
// sources, env_file paths) against the project's directory.
// Plain functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorl::compose {

// Relative bind-mount sources (".", "./x", "../x") and env_file paths become
// dir joined with them and cleaned; everything else stays as written.
Result<std::string> AbsolutePaths(std::string_view compose, std::string_view dir);

}  // namespace quorl::compose
