// What a network plan means for the rest of a stack: the AppJail refusal of
// a service on the built-in bridge and on other networks at once, and the
// host-name variables of an app's environment file, which follow the
// services that got a network of their own. Plain functions; any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "compose/networks.h"

namespace quorl::install {

// On the "appjail" engine: "on AppJail, <services> can be on the built-in
// bridge or on networks, not both at once" for the services (sorted, ", ")
// that are on "bridge" and have more than one attachment (attachments
// without a service count for the empty name); "" otherwise.
std::string bridgeMixUnsupported(std::string_view engine,
                                 const std::vector<compose::Attachment>& attachments);

// The environment text with each host-name variable that serviceHostnames
// keeps set to hostOf(its service): an existing KEY=... line is rewritten
// (its spacing and value dropped), missing variables are appended sorted
// after the text's trailing blank lines are dropped. Unchanged when no
// variable is wanted.
std::string rewriteHostnames(std::string_view env,
                             const std::map<std::string, std::string>& hostnames,
                             const std::vector<compose::Attachment>& attachments,
                             const std::map<std::string, std::string>& modes,
                             const std::function<std::string(const std::string&)>& hostOf);

// The jail name of a stack's service: "<stack>_<service>" with every
// character other than a-z, A-Z, 0-9 and "_" made "_".
std::string jailName(std::string_view stack, std::string_view service);

}  // namespace quorl::install
