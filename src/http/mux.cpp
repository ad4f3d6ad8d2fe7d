/*
 * Routes requests by patterns of the form "[METHOD ]/path", where an element in braces is a
 * wildcard and a trailing "/" makes a subtree. Handle parses and checks each pattern, aborting the
 * process on a bad or duplicate one. Serve first cleans the request path and answers with a 301 to
 * the cleaned or slash-ended form when needed; then find picks the most specific matching route
 * through matches and moreSpecific, wildcard values are stored on the request, and the handler
 * runs. Match runs the same selection without serving.
 */
#include "http/mux.h"

#include <algorithm>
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
      // A ".." at the root is dropped: "/../a" becomes "/a".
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
  // For example "/a/./b/../c" gives "/a/c"; a path with no segments left gives "/".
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
    // The query is appended as received, without escaping.
    u += rawQuery;
  }
  return u;
}

}  // namespace

std::string CleanUrlPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = cleanRooted(rooted);
  // cleanRooted drops a trailing slash, so it is put back: "/a//b/" gives "/a/b/", while "//"
  // stays "/".
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

namespace {

// The elements of a path after its leading "/": "/a/b/" -> {"a", "b", ""}.
std::vector<std::string_view> elementsOf(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

[[noreturn]] void badPattern(const std::string& pattern, const char* why) {
  std::fprintf(stderr, "http: %s: %s\n", why, pattern.c_str());
  std::abort();
}

}  // namespace

void Mux::Handle(std::string pattern, Handler handler) {
  Route route;
  route.pattern = pattern;
  std::string_view path = pattern;
  if (std::size_t space = path.find(' '); space != std::string_view::npos) {
    route.method = std::string(path.substr(0, space));
    path.remove_prefix(space + 1);
    if (route.method.empty()) badPattern(pattern, "invalid pattern");
  }
  if (path.empty() || path[0] != '/') badPattern(pattern, "invalid pattern");
  if (!handler) badPattern(pattern, "nil handler for");
  std::vector<std::string_view> elements = elementsOf(path);
  // elementsOf returns at least one element, so back() is always valid; for the pattern "/" it
  // returns {""}, giving a subtree with no elements that matches every path.
  if (elements.back().empty()) {
    route.subtree = true;
    elements.pop_back();
  }
  for (std::string_view e : elements) {
    bool wild = e.starts_with('{');
    // "{}" and "{a" are rejected: a wildcard needs a name between its braces.
    if (wild && (e.size() < 3 || !e.ends_with('}'))) badPattern(pattern, "invalid pattern");
    if (!wild && e.find_first_of("{}") != std::string_view::npos) {
      badPattern(pattern, "invalid pattern");
    }
    route.wildcard.push_back(wild);
    route.elements.emplace_back(wild ? e.substr(1, e.size() - 2) : e);
  }
  // Two routes clash only when method, subtree flag and wildcard layout are equal and every
  // literal element is equal; wildcard names do not count, so "/a/{x}" and "/a/{y}" clash, while
  // "GET /a" and "/a" do not.
  for (const Route& other : routes_) {
    if (other.method != route.method || other.subtree != route.subtree ||
        other.wildcard != route.wildcard) {
      continue;
    }
    bool same = true;
    for (std::size_t i = 0; i < route.elements.size() && same; ++i) {
      same = route.wildcard[i] || route.elements[i] == other.elements[i];
    }
    if (same) badPattern(pattern, "multiple registrations for");
  }
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

bool Mux::matches(const Route& route, const std::vector<std::string_view>& elements) {
  const std::size_t n = route.elements.size();
  // A subtree needs at least one element past its own: "/a" gives {"a"}, which does not match the
  // pattern "/a/", but "/a/" gives {"a", ""}, which does.
  if (route.subtree ? elements.size() <= n : elements.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    // A wildcard never matches an empty element, so "/a/" does not match "/a/{x}".
    if (route.wildcard[i] ? elements[i].empty() : elements[i] != route.elements[i]) return false;
  }
  return true;
}

// The order is: exact over subtree, then more elements, then a literal at the first position where
// wildcards differ, then a method over none. So "/a/b" beats "/a/{x}", and "GET /a/b" beats
// "/a/b".
bool Mux::moreSpecific(const Route& a, const Route& b) {
  if (a.subtree != b.subtree) return !a.subtree;
  if (a.elements.size() != b.elements.size()) return a.elements.size() > b.elements.size();
  for (std::size_t i = 0; i < a.elements.size(); ++i) {
    if (a.wildcard[i] != b.wildcard[i]) return !a.wildcard[i];
  }
  return !a.method.empty() && b.method.empty();
}

const Mux::Route* Mux::find(std::string_view method, std::string_view path,
                            bool* pathMatched) const {
  const std::vector<std::string_view> elements = elementsOf(path);
  const Route* best = nullptr;
  bool any = false;
  for (const Route& route : routes_) {
    if (!matches(route, elements)) continue;
    any = true;
    // A route that matches the path but not the method still sets any, so Serve can answer 405
    // rather than 404.
    if (!route.method.empty() && route.method != method) continue;
    if (best == nullptr || moreSpecific(route, *best)) best = &route;
  }
  if (pathMatched) *pathMatched = any;
  return best;
}

std::string Mux::Match(std::string_view method, std::string_view path) const {
  const Route* route = find(method, path, nullptr);
  return route ? route->pattern : std::string();
}

void Mux::Serve(ResponseWriter& w, Request& r) const {
  const std::string& orig = r.path();
  std::string path = CleanUrlPath(orig);
  // "/tree" with only "/tree/" registered: send the client into the subtree.
  if (!path.empty() && path.back() != '/') {
    std::vector<std::string_view> elements = elementsOf(path);
    bool exact = false;
    for (const Route& route : routes_)
      exact = exact || (!route.subtree && matches(route, elements));
    // The size check keeps only the subtree rooted exactly at this path: for "/tree", the elements
    // become {"tree", ""}; "/tree/" has 1 + 1 elements and matches, while "/" has 0 + 1 and does
    // not, so a catch-all root never triggers this redirect.
    elements.emplace_back();  // the path with its final "/"
    bool root = false;
    for (const Route& route : routes_) {
      root = root || (route.subtree && route.elements.size() + 1 == elements.size() &&
                      matches(route, elements));
    }
    if (root && !exact) {
      Redirect(w, r, withQuery(path + "/", r.rawQuery()), 301);
      return;
    }
  }
  // For example "/a//b?x=1" is redirected to "/a/b?x=1"; handlers therefore only run for paths
  // already in cleaned form.
  if (path != orig) {
    Redirect(w, r, withQuery(path, r.rawQuery()), 301);
    return;
  }
  bool pathMatched = false;
  const Route* route = find(r.method(), path, &pathMatched);
  if (route == nullptr) {
    if (pathMatched) {
      Error(w, "method not allowed", 405);
    } else {
      NotFound(w);
    }
    return;
  }
  if (std::find(route->wildcard.begin(), route->wildcard.end(), true) != route->wildcard.end()) {
    const std::vector<std::string_view> elements = elementsOf(path);
    for (std::size_t i = 0; i < route->elements.size(); ++i) {
      // Indexes line up because the matched route's elements correspond position by position to
      // the path's elements.
      if (route->wildcard[i]) r.SetPathValue(route->elements[i], std::string(elements[i]));
    }
  }
  route->handler(w, r);
}

Handler Mux::AsHandler() const {
  // The handler keeps a pointer to this Mux, so the Mux must outlive every copy of it.
  return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
}

}  // namespace quorl::http
