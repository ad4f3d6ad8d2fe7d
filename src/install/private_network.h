// The names of a stack's private network: the NAT network of the stack's
// engine that its services join besides their other networks. Names are cut
// short for the host's interface names, so an older scheme's name can still be
// in a stack's files; these functions tell which name a stack uses. Pure
// functions apart from StackPrivateNetwork, which reads the stack store; any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorl::stack {
class Manager;
}

namespace quorl::install {

// The name under the current scheme: at most 15 characters, ending "_priv".
// A sanitised name of up to 10 characters is kept; a longer one becomes its
// first five characters, "-" and four hex digits of its hash.
std::string PrivateNetworkName(std::string_view stack);
// The older scheme's name: the sanitised name cut to 10 characters.
std::string LegacyPrivateNetworkName(std::string_view stack);
// The current name, then the older one when it differs.
std::vector<std::string> PrivateNetworkNames(std::string_view stack);

// The name the stack actually uses: the older one while its compose or
// director text names it, its compose text does not name the current one,
// and no other stack's current name is that older name; else the current
// name. A stack that does not load uses the current name.
std::string StackPrivateNetwork(const stack::Manager* store, std::string_view stack);

}  // namespace quorl::install
