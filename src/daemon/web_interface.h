// The web interface at "/": the cache and security-policy wrappers around
// the file server over the embedded web files. Stateless; any request
// thread may run them.
#pragma once

#include <string>
#include <string_view>

#include "http/handler.h"

namespace quorl::daemon {

// The content security policy of the web interface's pages.
std::string securityPolicy();
// "/assets/" files are immutable for a year; everything else is "no-store"
// with the security policy.
http::Handler cacheControl(http::Handler next);
// The static file server over the embedded web files: "/" and directories
// answer their index.html, ".../index.html" redirects to its directory, a
// directory without one and anything else 404. A file with a compressed
// copy is answered with that copy when the client accepts gzip.
http::Handler webFileServer();
// The web interface at "/": cacheControl around the file server.
http::Handler webInterface();

}  // namespace quorl::daemon
