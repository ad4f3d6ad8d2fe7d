// The web interface's files at "/": compression, cache headers and the
// security policy around the static file server over the embedded files.
#include "daemon/web_interface.h"

#include <fmt/format.h>
#include <zlib.h>

#include <set>
#include <utility>

#include "base/text.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"
#include "http/url.h"
#include "webui/files.h"

namespace quorl::daemon {
namespace {

// Headers and status go to the wrapped writer, body bytes through a gzip
// stream over it. Close writes the end of the stream.
class GzipWriter : public http::ResponseWriter {
 public:
  GzipWriter(http::ResponseWriter& w, bool head) : w_(w), head_(head) {
    ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) ==
          Z_OK;
  }
  ~GzipWriter() override {
    if (ok_) deflateEnd(&z_);
  }

  http::Headers& headers() override { return w_.headers(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  Status Write(std::string_view data) override {
    if (status() == 0) WriteHeader(200);
    return pump(data, Z_NO_FLUSH);
  }
  Status Flush() override {
    QUORL_RETURN_IF_ERROR(pump({}, Z_SYNC_FLUSH));
    return w_.Flush();
  }
  bool CanFlush() const override { return w_.CanFlush(); }
  Result<http::Conn> Hijack() override { return Fail("a compressed answer cannot be taken over"); }
  int status() const override { return w_.status(); }

  Status Close() {
    if (status() == 0) WriteHeader(200);
    return pump({}, Z_FINISH);
  }

 private:
  Status pump(std::string_view in, int flush) {
    if (!ok_) return Fail("gzip stream could not be made");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[16384];
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return Fail("gzip stream failed");
      std::size_t n = sizeof buf - z_.avail_out;
      // A HEAD answer has no body; the stream still runs so sizes agree.
      if (n > 0 && !head_) QUORL_RETURN_IF_ERROR(w_.Write(std::string_view(buf, n)));
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_out != 0) break;
    }
    return Ok();
  }

  http::ResponseWriter& w_;
  bool head_;
  z_stream z_{};
  bool ok_ = false;
};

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

void serveFile(http::ResponseWriter& w, const http::Request& r, const webui::File& f) {
  auto& h = w.headers();
  h.Set("Content-Type", std::string(f.contentType));
  h.Set("Accept-Ranges", "bytes");
  // A compressed answer must not announce the uncompressed length.
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(f.data.size()));
  w.WriteHeader(200);
  if (r.method() != "HEAD") (void)w.Write(f.data);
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

bool compressible(std::string_view path) {
  if (path == "/") return true;
  for (std::string_view ext : {".js", ".css", ".json", ".svg", ".html"}) {
    if (path.ends_with(ext)) return true;
  }
  return false;
}

http::Handler gzipAssets(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!compressible(r.path()) || !Contains(r.headers().Get("Accept-Encoding"), "gzip")) {
      next(w, r);
      return;
    }
    w.headers().Del("Content-Length");
    w.headers().Set("Content-Encoding", "gzip");
    w.headers().Add("Vary", "Accept-Encoding");
    GzipWriter gz(w, r.method() == "HEAD");
    next(gz, r);
    (void)gz.Close();
  };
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

http::Handler webInterface() { return gzipAssets(cacheControl(webFileServer())); }

}  // namespace quorl::daemon
