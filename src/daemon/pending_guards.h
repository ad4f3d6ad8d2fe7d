// The request guards of the handler chain (host allow-list, sign-in gate,
// mutation guard) until the sign-in area is built here in their place: each
// passes every request on unchanged, so the chain already has its final shape.
#pragma once

#include "http/handler.h"

namespace quorl::daemon {

// Outermost: the host allow-list.
http::Handler guardHost(http::Handler next);
// The sign-in gate's wrapper (requests over the Unix socket always pass).
http::Handler signInGate(http::Handler next);
// State-changing requests under "/api/".
http::Handler guardMutations(http::Handler next);

}  // namespace quorl::daemon
