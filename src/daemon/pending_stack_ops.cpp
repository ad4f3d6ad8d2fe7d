/*
 * Gives an empty link host for every stack and status.
 */
#include "daemon/pending_stack_ops.h"

namespace quorl::daemon {

std::string linkHostOf(const stack::Stack&, const engine::StackStatus&) { return ""; }

}  // namespace quorl::daemon
