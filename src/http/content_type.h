// Content types of replies: by a file's name, and sniffed from a body's first
// bytes for replies whose handler set none. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorl::http {

// The content type for a file name by its extension (compared in lower
// case); "" when the extension is unknown or missing.
std::string_view ContentTypeByName(std::string_view name);

// A content type from the first 512 bytes of a body: HTML, PDF, PNG, GIF,
// JPEG, WebP, ZIP and gzip by their marks, else plain text unless the bytes
// hold control characters, then "application/octet-stream".
std::string SniffContentType(std::string_view data);

}  // namespace quorl::http
