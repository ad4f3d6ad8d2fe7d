/*
 * Returns next unchanged, so every request passes through as is.
 */
#include "daemon/pending_guards.h"

namespace quorl::daemon {

http::Handler signInGate(http::Handler next) { return next; }

}  // namespace quorl::daemon
