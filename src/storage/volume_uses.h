// Which stacks use which named volume: the top-level volumes of every
// stack's compose document, under their own name and under the name compose
// gives them inside the project ("<stack in lower case>_<volume>"). Reads the
// stack store; any thread may call it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "stack/manager.h"

namespace quorl::storage {

// Volume name -> the stacks that declare it, in list order. A stack list
// that fails gives an empty map; a stack that does not load is left out.
std::map<std::string, std::vector<std::string>> StackVolumeUses(const stack::Manager& manager);

}  // namespace quorl::storage
