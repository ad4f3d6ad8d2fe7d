// The sign-in gate's wrapper until the sign-in area is built here in its
// place: it passes every request on unchanged, so the chain already has its
// final shape.
#pragma once

#include "http/handler.h"

namespace quorl::daemon {

// The sign-in gate's wrapper (requests over the Unix socket always pass).
http::Handler signInGate(http::Handler next);

}  // namespace quorl::daemon
