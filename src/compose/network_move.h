// Internal to the compose module: moving one service between network
// placements (named networks, host, none, the default network) while keeping
// what it leaves behind under x-quorl-networks and x-quorl-published so that
// it can come back. Works on a service already prepared for writing.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "compose/networks.h"
#include "yaml/node.h"

namespace quorl::compose {

// Moves the service: attachments given means named networks; otherwise mode
// "host" or "none" is written as network_mode and "" or "bridge" brings it
// back to the default network. A service sharing another's network
// (service:/container:) is left alone, and refused when attachments are given.
Status moveService(const yaml::NodePtr& svc, std::string_view name, std::string_view mode,
                   const std::vector<Attachment>& attachments, const std::set<std::string>& own);

// Moves x-quorl-published back under ports; true when there was something.
bool restorePorts(const yaml::NodePtr& svc);

}  // namespace quorl::compose
