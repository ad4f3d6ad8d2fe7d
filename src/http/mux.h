// Mux: the request router. A pattern is "[METHOD ]PATH": without a method it
// answers every method, with one only that method (compared exactly). A path
// element "{name}" matches any one non-empty element and hands it to the
// handler as r.PathValue("name"). A path ending in "/" matches its whole
// subtree, any other path matches exactly. Of the patterns that match a
// request's path and method the most specific wins: an exact path over a
// subtree, a longer subtree over a shorter one, then, element by element from
// the left, a literal over a "{name}", and a pattern with a method over one
// without. A path that some pattern matches, but none with the request's
// method, is answered 405 "method not allowed".
//
// A request for a subtree's root without the final "/" (and no exact pattern
// for it) is redirected (301) to it with the query kept, a path that is not
// clean ("//", ".", "..") is redirected (301) to its cleaned form, and a path
// nothing matches is answered 404 "404 page not found". Queries play no part
// in matching. Register every pattern before serving; serving from many
// threads is safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace quorl::http {

class Mux {
 public:
  // Registers handler for pattern. A malformed pattern (a path that does not
  // start with "/", a "{" that is not a whole element "{name}") or one
  // registered twice is a programming error (aborts with a message).
  void Handle(std::string pattern, Handler handler);

  // Routes the request.
  void Serve(ResponseWriter& w, Request& r) const;

  // The Mux as a Handler. The Mux must outlive it.
  Handler AsHandler() const;

  // The pattern (as registered) that would serve a request of that method
  // for path, or "" when none would (for tests and logs).
  std::string Match(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string pattern;  // as registered
    std::string method;   // "" for every method
    std::vector<std::string> elements;
    std::vector<bool> wildcard;  // per element: "{name}" (the name is in elements)
    bool subtree = false;
    Handler handler;
  };
  // Whether route matches the path's elements.
  static bool matches(const Route& route, const std::vector<std::string_view>& elements);
  // Whether a is more specific than b (both matching the same path).
  static bool moreSpecific(const Route& a, const Route& b);
  // The best route for method and path; pathMatched tells whether some route
  // matched the path with any method.
  const Route* find(std::string_view method, std::string_view path, bool* pathMatched) const;

  std::vector<Route> routes_;
};

// Cleans a URL path: one leading "/", no "//", "." or ".." elements; a final
// "/" is kept ("/a/../b/" -> "/b/"); "" -> "/".
std::string CleanUrlPath(std::string_view p);

}  // namespace quorl::http
