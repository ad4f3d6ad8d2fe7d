// Edits that remove what depends on variables left without a value (volume,
// port and environment entries), and the removal of a top-level key.
// Plain functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorl::compose {

// Removes the top-level key; the text comes back unchanged when it cannot be
// read or has no such key. Never fails.
std::string DropTopLevelKey(std::string_view compose, std::string_view key);

// Remove the short volume / port entries that refer to one of vars (see
// referencesAny); an empty vars list returns the text byte for byte.
Result<std::string> DropVolumesReferencing(std::string_view compose,
                                           const std::vector<std::string>& vars);
Result<std::string> DropPortsReferencing(std::string_view compose,
                                         const std::vector<std::string>& vars);

// The same for any list-valued service key.
Result<std::string> dropSeqEntriesReferencing(std::string_view compose, std::string_view key,
                                              const std::vector<std::string>& vars);

// Removes environment entries whose value is nothing but $VAR or ${VAR} of
// one of vars.
Result<std::string> DropEnvReferencing(std::string_view compose,
                                       const std::vector<std::string>& vars);

}  // namespace quorl::compose
