// The plain-text error reply shared by every handler. Stateless; safe from
// any thread (each call writes to its own response).
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace quorl::http {

// Answers status with "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", and message followed by a newline.
// Drops any Content-Length set before.
void Error(ResponseWriter& w, std::string_view message, int status);

// s with &, <, >, " and ' written as HTML entities.
std::string HtmlEscape(std::string_view s);

// The 404 reply: "404 page not found".
void NotFound(ResponseWriter& w);

// Redirects to location with status (301, 302, 303, 307, 308); a GET gets a
// short HTML body with the link.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

}  // namespace quorl::http
