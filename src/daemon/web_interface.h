// The web interface at "/": the gzip, cache and security-policy wrappers
// around the file server over the embedded web files. Stateless; any request
// thread may run them.
#pragma once

#include <string>
#include <string_view>

#include "http/handler.h"

namespace quorl::daemon {

// The content security policy of the web interface's pages.
std::string securityPolicy();
// Paths answered gzip-compressed when the client accepts it.
bool compressible(std::string_view path);
// Compresses the answer of next when compressible and accepted.
http::Handler gzipAssets(http::Handler next);
// "/assets/" files are immutable for a year; everything else is "no-store"
// with the security policy.
http::Handler cacheControl(http::Handler next);
// The static file server over the embedded web files: "/" and directories
// answer their index.html, ".../index.html" redirects to its directory, a
// directory without one answers a listing, anything else 404.
http::Handler webFileServer();
// The web interface at "/": gzipAssets around cacheControl around the file
// server.
http::Handler webInterface();

}  // namespace quorl::daemon
