#include "http/mux.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "http/error.h"
#include "http/request.h"
#include "http/response.h"

namespace quorl::http {

namespace {

// Lexical cleaning of a slash-separated path that starts with "/".
std::string cleanRooted(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // nothing
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

// Escapes a path for a Location header, keeping "/" and the characters a
// path may hold as they are.
std::string escapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : p) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
    if (keep) {
      out += c;
    } else {
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string withQuery(std::string_view path, const std::string& rawQuery) {
  std::string u = escapePath(path);
  if (!rawQuery.empty()) {
    u += '?';
    u += rawQuery;
  }
  return u;
}

}  // namespace

std::string CleanUrlPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = cleanRooted(rooted);
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

void Mux::Handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern[0] != '/') {
    std::fprintf(stderr, "http: invalid pattern %s\n", pattern.c_str());
    std::abort();
  }
  if (!handler) {
    std::fprintf(stderr, "http: nil handler for %s\n", pattern.c_str());
    std::abort();
  }
  if (routes_.contains(pattern)) {
    std::fprintf(stderr, "http: multiple registrations for %s\n", pattern.c_str());
    std::abort();
  }
  routes_.emplace(std::move(pattern), std::move(handler));
}

const Handler* Mux::find(std::string_view path, std::string* pattern) const {
  if (auto it = routes_.find(path); it != routes_.end()) {
    if (pattern) *pattern = it->first;
    return &it->second;
  }
  // Longest subtree pattern that is a prefix of path.
  const Handler* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& [pat, h] : routes_) {
    if (pat.back() == '/' && pat.size() > bestLen && path.starts_with(pat)) {
      best = &h;
      bestLen = pat.size();
      if (pattern) *pattern = pat;
    }
  }
  return best;
}

std::string Mux::Match(std::string_view path) const {
  std::string pattern;
  return find(path, &pattern) ? pattern : std::string();
}

void Mux::Serve(ResponseWriter& w, Request& r) const {
  const std::string& orig = r.path();
  std::string path = CleanUrlPath(orig);
  // "/tree" with only "/tree/" registered: send the client into the subtree.
  if (!path.empty() && path.back() != '/' && !routes_.contains(path) &&
      routes_.contains(path + "/")) {
    Redirect(w, r, withQuery(path + "/", r.rawQuery()), 301);
    return;
  }
  if (path != orig) {
    Redirect(w, r, withQuery(path, r.rawQuery()), 301);
    return;
  }
  if (const Handler* h = find(path, nullptr)) {
    (*h)(w, r);
    return;
  }
  NotFound(w);
}

Handler Mux::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
}

}  // namespace quorl::http
