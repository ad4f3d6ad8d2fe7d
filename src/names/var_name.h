// Reading the variable a name-provider text refers to. The texts of a
// provider block are literals or exactly "${VAR}", naming a variable of the
// provider stack's environment. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorl::names {

// VAR when the text is "${VAR}" (it starts with "${" and the rest ends with
// "}", which is cut once), else "".
std::string VarName(std::string_view text);

}  // namespace quorl::names
