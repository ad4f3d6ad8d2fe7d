/*
 * Maps each request path to one embedded file and answers a redirect, a 404, or the file's bytes
 * with its type and length; nothing is compressed or cached here.
 */
#include "daemon/web_files.h"

#include "http/error.h"
#include "http/request.h"
#include "http/response.h"
#include "webui/files.h"

namespace quorl::daemon {

http::Handler webFilesHandler() {
  return [](http::ResponseWriter& w, http::Request& r) {
    const std::string& path = r.path();
    if (path == "/index.html") {
      http::Redirect(w, r, "./", 301);
      return;
    }
    const webui::File* f = webui::Find(path == "/" ? "index.html" : path);
    if (f == nullptr) {
      http::NotFound(w);
      return;
    }
    w.headers().Set("Content-Type", std::string(f->contentType));
    w.headers().Set("Content-Length", std::to_string(f->data.size()));
    w.WriteHeader(200);
    // HEAD gets the same headers, Content-Length included, but no body.
    if (r.method() != "HEAD") (void)w.Write(f->data);
  };
}

}  // namespace quorl::daemon
