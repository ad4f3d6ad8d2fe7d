// The least of the stack operations area that the daemon core needs, until
// that area is built here in its place: the link host of a stack (from its
// service views and the host's CNI networks), and the start-up back-fill of
// stack icons. Safe from any thread.
#pragma once

#include <string>

#include "engine/records.h"
#include "stack/manager.h"

namespace quorl::daemon {

// The address of the stack's first service attachment on a host-defined
// "epair" or "macvlan" network; "" when there is none. Not built yet: "".
std::string linkHostOf(const stack::Stack& st, const engine::StackStatus& status);

}  // namespace quorl::daemon
