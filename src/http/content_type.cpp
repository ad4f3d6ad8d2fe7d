/*
 * Chooses a reply's content type in one of two ways: by a file name's extension, looked up in a
 * fixed table, or by a body's first bytes, using text and binary marks. Both are pure functions.
 * SniffContentType is the fallback when the table does not know a name.
 */
#include "http/content_type.h"

#include <utility>

#include "base/text.h"

namespace quorl::http {
namespace {

bool startsWithFold(std::string_view s, std::string_view prefix) {
  // A case-insensitive prefix test. It returns false when s is shorter than prefix.
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string_view ContentTypeByName(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".yaml", "text/yaml; charset=utf-8"},
      {".yml", "text/yaml; charset=utf-8"},
  };
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  // A dot before the last slash belongs to a folder, so "v1.2/readme" has no extension and gets
  // "".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  // The extension keeps its dot and is lowered, so "A.JPG" finds ".jpg". Only the last extension
  // counts, so "a.tar.gz" looks up ".gz" and gets "".
  std::string ext = ToLower(name.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "";
}

std::string SniffContentType(std::string_view d) {
  d = d.substr(0, 512);
  std::string_view t = d;
  // Leading whitespace is skipped for the HTML tags only. The binary marks below are matched
  // against d from its first byte.
  while (!t.empty() && (t[0] == ' ' || t[0] == '\t' || t[0] == '\n' || t[0] == '\r')) {
    t.remove_prefix(1);
  }
  for (std::string_view tag :
       {"<!doctype html", "<html", "<head", "<body", "<script", "<title", "<div", "<p"}) {
    // The tag must be followed by a space or '>'. So "<p>" counts as HTML, but "<pre>" does not,
    // and neither does a body that ends right after "<html".
    if (startsWithFold(t, tag) && t.size() > tag.size() &&
        (t[tag.size()] == ' ' || t[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (d.starts_with("%PDF-")) return "application/pdf";
  if (d.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) return "image/gif";
  if (d.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (d.size() >= 12 && d.starts_with("RIFF") && d.substr(8, 4) == "WEBP") return "image/webp";
  if (d.starts_with(std::string_view("PK\x03\x04", 4))) return "application/zip";
  if (d.starts_with("\x1F\x8B\x08")) return "application/x-gzip";
  for (char c : d) {
    auto u = static_cast<unsigned char>(c);
    // Tab, LF, FF (0x0C), CR and ESC (0x1B) pass as text, as do all bytes from 0x7F up. Any other
    // control byte makes the body binary.
    if (u <= 0x08 || u == 0x0B || (u >= 0x0E && u <= 0x1A) || (u >= 0x1C && u <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace quorl::http
