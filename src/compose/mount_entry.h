// Internal to the compose module: the text of a short volume entry
// ("source:dest[:options]") and the checks that keep it splittable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorl::compose {

// Refuses an option that holds ":" or ",": written into a short entry it would
// be split into other fields or other options on the next read.
Status checkOptionText(std::string_view option);

// Builds "source:dest[:opt1,opt2]", refusing a source or destination with ":"
// and options that checkOptionText refuses. sourceLabel names the source in
// the refusal ("host path", "volume name").
Result<std::string> mountEntry(std::string_view source, std::string_view dest,
                               const std::vector<std::string>& options,
                               std::string_view sourceLabel = "host path");

// The second ":"-separated field of an entry; "" without ":".
std::string mountDest(std::string_view entry);

}  // namespace quorl::compose
