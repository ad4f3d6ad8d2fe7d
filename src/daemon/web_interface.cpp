// The web interface's files at "/": cache headers and the security policy
// around the static file server over the embedded files, which serves the
// compressed copies made at build time.
#include "daemon/web_interface.h"

#include <fmt/format.h>

#include <utility>

#include "base/text.h"
#include "http/error.h"
#include "http/gzip.h"
#include "http/request.h"
#include "http/response.h"
#include "http/url.h"
#include "webui/files.h"

namespace quorl::daemon {
namespace {

void localRedirect(http::ResponseWriter& w, const http::Request& r, std::string location) {
  if (!r.rawQuery().empty()) location += "?" + r.rawQuery();
  w.headers().Set("Location", location);
  w.WriteHeader(301);
}

bool isDir(std::string_view name) {  // name without leading "/", "" for the root
  if (name.empty()) return true;
  const std::string prefix = std::string(name) + "/";
  for (const auto& f : webui::Files()) {
    if (f.path.starts_with(prefix)) return true;
  }
  return false;
}

// A text file goes out as its gzip copy, made at build time, to a client
// that accepts gzip.
void serveFile(http::ResponseWriter& w, const http::Request& r, const webui::File& f) {
  auto& h = w.headers();
  h.Set("Content-Type", std::string(f.contentType));
  h.Set("Accept-Ranges", "bytes");
  std::string_view body = f.data;
  if (!f.gzip.empty() && http::AcceptsGzip(r)) {
    body = f.gzip;
    h.Set("Content-Encoding", "gzip");
    h.Add("Vary", "Accept-Encoding");
  }
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  if (r.method() != "HEAD") (void)w.Write(body);
}

}  // namespace

std::string securityPolicy() {
  std::string script = "script-src 'self'";
  if (!webui::ScriptHash().empty()) script += fmt::format(" 'sha256-{}'", webui::ScriptHash());
  return Join(
      std::vector<std::string>{"default-src 'self'", script, "style-src 'self' 'unsafe-inline'",
                               "img-src 'self' data: https: http:",
                               "connect-src 'self' ws: wss: https: http:", "font-src 'self' data:",
                               "object-src 'none'", "base-uri 'self'", "frame-ancestors 'none'"},
      "; ");
}

http::Handler cacheControl(http::Handler next) {
  return [next = std::move(next), policy = securityPolicy()](http::ResponseWriter& w,
                                                             http::Request& r) {
    if (r.path().starts_with("/assets/")) {
      w.headers().Set("Cache-Control", "public, max-age=31536000, immutable");
    } else {
      w.headers().Set("Cache-Control", "no-store");
      w.headers().Set("Content-Security-Policy", policy);
    }
    next(w, r);
  };
}

http::Handler webFileServer() {
  return [](http::ResponseWriter& w, http::Request& r) {
    std::string upath = r.path();
    if (!upath.starts_with("/")) upath = "/" + upath;
    if (upath.ends_with("/index.html")) {
      localRedirect(w, r, "./");
      return;
    }
    const std::string cleaned = CleanPath(upath);
    const std::string name = cleaned == "/" ? "" : cleaned.substr(1);
    const webui::File* f = name.empty() ? nullptr : webui::Find(name);
    // A folder is served only through its index.html: its entries are never
    // listed.
    const webui::File* index =
        f != nullptr || !isDir(name)
            ? nullptr
            : webui::Find(name.empty() ? "index.html" : name + "/index.html");
    const bool dir = index != nullptr;
    if (f == nullptr && !dir) {
      http::NotFound(w);
      return;
    }
    if (dir && !upath.ends_with("/")) {
      localRedirect(w, r, BaseName(upath) + "/");
      return;
    }
    if (!dir && upath.ends_with("/")) {
      localRedirect(w, r, "../" + BaseName(upath));
      return;
    }
    serveFile(w, r, dir ? *index : *f);
  };
}

http::Handler webInterface() { return cacheControl(webFileServer()); }

}  // namespace quorl::daemon
