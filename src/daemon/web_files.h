// Serving the embedded web interface at "/": one function, so the complete
// file server (compression, cache headers, security policy) can replace it.
// The returned handler reads constant data; any thread may run it.
#pragma once

#include "http/handler.h"

namespace quorl::daemon {

// "/" answers index.html, "/index.html" redirects to "/", another path
// answers the embedded file of that name with its content type, or 404.
http::Handler webFilesHandler();

}  // namespace quorl::daemon
