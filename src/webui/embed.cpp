/*
 * Produces what the embed generator writes for each web file: a content type from the extension, a
 * reproducible gzip copy for text types, and a quoted C++ literal of the bytes. For index.html it
 * finds the inline script body the same way a browser hashes it and gives its SHA-256 in Base64,
 * failing unless exactly one exists. Every function lower-cases its input before matching, so
 * upper-case names and tags work the same.
 */
#include "webui/embed.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace quorl::webui {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string_view ContentTypeFor(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  std::string n = lower(name);
  auto slash = n.rfind('/');
  auto dot = n.rfind('.');
  // The dot must come after the last slash, so "dir.d/README" has no extension and gives
  // octet-stream; ".CSS" matches ".css" after lowering.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    std::string_view ext = std::string_view(n).substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

bool Compressible(std::string_view name) {
  std::string n = lower(name);
  // Each entry includes its dot, so a bare name like "html" is not compressible.
  for (std::string_view ext : {".html", ".js", ".mjs", ".css", ".json", ".svg", ".map", ".txt"}) {
    if (n.ends_with(ext)) return true;
  }
  return false;
}

Result<std::string> Gzip(std::string_view bytes) {
  z_stream z{};
  // 15 + 16: a gzip header and trailer around the deflate stream; zlib
  // writes a zero time stamp.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("gzip: cannot start the stream");
  }
  // One deflate call with Z_FINISH needs room for the whole output; deflateBound plus 32 covers
  // the gzip header and trailer.
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // avail_out is the unused room, so this shrinks out to the bytes written.
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail("gzip: the stream did not end");
  return out;
}

std::vector<std::string> InlineScripts(std::string_view html) {
  std::vector<std::string> out;
  // Searching happens in the lowered copy, but bodies are cut from html at the same offsets, which
  // works because lowering keeps the length, and keeps the script's own case for hashing.
  std::string lowered = lower(html);
  size_t pos = 0;
  while (true) {
    size_t open = lowered.find("<script", pos);
    if (open == std::string::npos) break;
    size_t tagEnd = lowered.find('>', open);
    if (tagEnd == std::string::npos) break;
    std::string_view tag = std::string_view(lowered).substr(open, tagEnd - open);
    size_t close = lowered.find("</script", tagEnd);
    if (close == std::string::npos) break;
    // An attribute named src (after a blank) makes it an external script.
    bool external = false;
    for (size_t at = tag.find("src"); at != std::string_view::npos; at = tag.find("src", at + 1)) {
      // The tag begins with "<script", so "src" never sits at index 0 and at - 1 is in range;
      // "data-src" has '-' before it and stays inline.
      char before = tag[at - 1];
      size_t after = at + 3;
      while (after < tag.size() && tag[after] == ' ') ++after;
      if (std::isspace(static_cast<unsigned char>(before)) && after < tag.size() &&
          tag[after] == '=') {
        external = true;
        break;
      }
    }
    if (!external) out.emplace_back(html.substr(tagEnd + 1, close - tagEnd - 1));
    pos = close + 1;
  }
  return out;
}

std::string Sha256Base64(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Base64 needs 4 characters per 3 bytes, rounded up, plus EVP_EncodeBlock's trailing NUL: for 32
  // digest bytes that is 4 * 11 + 1 = 45, and n comes back 44.
  std::string out(4 * ((sizeof digest + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, sizeof digest);
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> ScriptHashOf(std::string_view html) {
  auto scripts = InlineScripts(html);
  if (scripts.size() != 1) {
    return Failf(ErrorKind::kInvalid,
                "index.html must have exactly one inline script, it has {}", scripts.size());
  }
  return Sha256Base64(scripts.front());
}

std::string CxxStringLiteral(std::string_view bytes) {
  static constexpr size_t kLine = 96;
  std::string out;
  out.reserve(bytes.size() * 2 + 16);
  out += '"';
  size_t column = 0;
  for (unsigned char c : bytes) {
    // The break comes before a byte is written, so an escape begun at column 95 runs to 99; the
    // literals split here are joined again by the compiler.
    if (column >= kLine) {
      out += "\"\n\"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      column += 1;
    } else {
      out += '\\';
      // Always three octal digits, so a following digit cannot join the escape: 0xff then '9'
      // gives \3779.
      out += static_cast<char>('0' + ((c >> 6) & 7));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
      column += 4;
    }
  }
  out += '"';
  return out;
}

}  // namespace quorl::webui
