// The least of the networks-and-names area that start-up needs, until that
// area is built here in its place: this daemon's instance identity, kept in
// the settings. Safe from any thread (takes the settings lock itself).
#pragma once

#include <string>

#include "daemon/settings.h"

namespace quorl::daemon {

// Makes sure the settings hold this daemon's identity (a random id and the
// host's short name), creating and saving it when missing, and returns it.
// A save failure is logged; the identity is returned anyway.
Instance ensureInstance(const std::string& dataRoot);

// The instance id start-up stored (read by the name-provider client).
std::string instanceID();
void setInstanceID(std::string id);

}  // namespace quorl::daemon
