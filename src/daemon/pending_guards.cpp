#include "daemon/pending_guards.h"

namespace quorl::daemon {

http::Handler guardHost(http::Handler next) { return next; }
http::Handler signInGate(http::Handler next) { return next; }
http::Handler guardMutations(http::Handler next) { return next; }

}  // namespace quorl::daemon
