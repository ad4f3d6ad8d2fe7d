/*
 * Defines the compose module's quoting helper as a direct call to Quote.
 */
#include "compose/util.h"

#include "base/text.h"

namespace quorl::compose {

std::string q(std::string_view s) { return Quote(s); }

}  // namespace quorl::compose
