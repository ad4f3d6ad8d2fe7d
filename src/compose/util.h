// Internal to the compose module: small text helpers shared by its files.
#pragma once

#include <string>
#include <string_view>

namespace quorl::compose {

// Double-quoted form of s for messages (base Quote).
std::string q(std::string_view s);

}  // namespace quorl::compose
