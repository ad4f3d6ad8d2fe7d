// The JSON form of a stack in the HTTP API, the base of the stack list's and
// the stack detail's records. Pure function.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "stack/stack.h"

namespace quorl::daemon {

// "name", "displayName", "dir", "compose", "env", then "director",
// "makejail", "icon", "state" when set.
nlohmann::ordered_json stackToJson(const stack::Stack& s);

}  // namespace quorl::daemon
