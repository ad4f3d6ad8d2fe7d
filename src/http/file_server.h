// ServeFile: the standard answer with a file on disk, for handlers that serve
// files below a folder they chose (the catalog cache, stack icons). The
// caller decides which path may be served; this only answers with it.
// Stateless; safe from any thread.
#pragma once

#include <string>

#include "http/request.h"
#include "http/response.h"

namespace quorl::http {

// Answers with the file at path:
// - 404 "404 page not found" when it is missing or not a regular file (a
//   folder is never listed);
// - the content type the handler set already, else by the file's name, else
//   sniffed from its first bytes; Last-Modified from its modification time;
//   "Accept-Ranges: bytes";
// - 412 or 304 for If-Match, If-Unmodified-Since, If-None-Match ("*") and
//   If-Modified-Since as their dates say (there is no entity tag);
// - one range ("bytes=a-b", "a-", "-n") as 206 with Content-Range, 416 with
//   "Content-Range: bytes */size" when no range lies in the file, the whole
//   file for several ranges or an If-Range date that no longer holds.
// A HEAD request gets the headers only.
void ServeFile(ResponseWriter& w, const Request& r, const std::string& path);

// "Sun, 06 Nov 1994 08:49:37 GMT" for a time in seconds since the epoch.
std::string FormatHTTPDate(long long unixSeconds);
// Reads the three date forms of HTTP (RFC 1123, RFC 850, asctime); -1 when
// the text is none of them.
long long ParseHTTPDate(std::string_view text);

}  // namespace quorl::http
