// Build-time helpers that turn the web build's output folder into C++ source:
// content types by file name, compressed copies of the text files, the inline
// script of index.html and its digest.
// Used by the webui_embed generator and by the tests; pure functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorl::webui {

// The content type served for a file name, by its extension (lower case);
// "application/octet-stream" for an unknown one.
std::string_view ContentTypeFor(std::string_view name);

// The bodies of the inline <script> elements of an HTML page (those without a
// src attribute), byte for byte as the browser hashes them.
std::vector<std::string> InlineScripts(std::string_view html);

// Base64 of the SHA-256 digest of text.
std::string Sha256Base64(std::string_view text);

// The digest of the page's one inline script; an error when the page has none
// or more than one, since the security policy allows exactly one.
Result<std::string> ScriptHashOf(std::string_view html);

// Whether a file of that name is text worth sending compressed (pages,
// scripts, style sheets, JSON, SVG, source maps and plain text).
bool Compressible(std::string_view name);

// The bytes in gzip format at the best compression, with no time stamp, so
// the same input always gives the same output.
Result<std::string> Gzip(std::string_view bytes);

// C++ source text for a byte string: a sequence of quoted literals with every
// byte that is not plain printable ASCII written as a three-digit octal escape.
std::string CxxStringLiteral(std::string_view bytes);

}  // namespace quorl::webui
