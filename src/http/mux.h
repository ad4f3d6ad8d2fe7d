// Mux: the request router. A pattern ending in "/" matches its whole subtree,
// any other pattern matches exactly that path; the longest match wins. A
// request for a subtree's root without the final "/" is redirected (301) to
// it with the query kept, a path that is not clean ("//", ".", "..") is
// redirected (301) to its cleaned form, and a path nothing matches is answered
// 404 "404 page not found". Queries play no part in matching.
// Register every pattern before serving; serving from many threads is safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace quorl::http {

class Mux {
 public:
  // Registers handler for pattern. A pattern that does not start with "/" or
  // is registered twice is a programming error (aborts with a message).
  void Handle(std::string pattern, Handler handler);

  // Routes the request.
  void Serve(ResponseWriter& w, Request& r) const;

  // The Mux as a Handler. The Mux must outlive it.
  Handler AsHandler() const;

  // The pattern that would serve path, or "" (for tests and logs).
  std::string Match(std::string_view path) const;

 private:
  const Handler* find(std::string_view path, std::string* pattern) const;

  std::map<std::string, Handler, std::less<>> routes_;
};

// Cleans a URL path: one leading "/", no "//", "." or ".." elements; a final
// "/" is kept ("/a/../b/" -> "/b/"); "" -> "/".
std::string CleanUrlPath(std::string_view p);

}  // namespace quorl::http
