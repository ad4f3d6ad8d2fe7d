// The web interface's files, embedded in the executable at build time.
// The table is generated from the web build's output folder (or from a
// placeholder page when the web packages are not installed); it is constant
// data, so any thread may read it at any time. Nothing here serves HTTP: the
// daemon's file server reads this table.
#pragma once

#include <span>
#include <string_view>

namespace quorl::webui {

struct File {
  std::string_view path;         // relative to the web root, no leading "/": "assets/index-1a2b.js"
  std::string_view data;         // the file's bytes, uncompressed
  std::string_view contentType;  // e.g. "text/javascript; charset=utf-8"
  // The same bytes gzip-compressed at build time, so serving them costs no
  // compression per request; empty for files that are not text or would not
  // get smaller.
  std::string_view gzip;
};

// Every embedded file, sorted by path; "index.html" is always among them.
std::span<const File> Files();

// The file at path ("index.html" or "/index.html"), or nullptr when none is.
// Directories are not entries: "assets" and "assets/" give nullptr.
const File* Find(std::string_view path);

// The SHA-256 digest, in Base64, of the one inline script of index.html (the
// theme script that runs before the stylesheet paints). The security policy
// names it as 'sha256-<digest>'.
std::string_view ScriptHash();

// True when the real web build is missing and a placeholder page is embedded.
bool IsPlaceholder();

}  // namespace quorl::webui
