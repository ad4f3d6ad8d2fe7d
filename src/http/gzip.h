// Gzip for answers: whether a request accepts it, a ResponseWriter that
// compresses what a handler writes into another writer, and the middleware
// that compresses JSON answers. A writer belongs to its handler's thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "http/response.h"

namespace quorl::http {

class Request;

// Whether the request's Accept-Encoding allows gzip: "gzip" (or "x-gzip"),
// or "*" when gzip is not named, with a quality above zero.
bool AcceptsGzip(const Request& r);

// Status and headers go to the wrapped writer unchanged (the caller sets
// Content-Encoding); body bytes go through a gzip stream. Flush sends what
// was compressed so far; Close ends the stream and must be called once the
// handler is done. For a HEAD answer (bodiless) the stream runs but nothing
// is written.
class GzipWriter : public ResponseWriter {
 public:
  explicit GzipWriter(ResponseWriter& w, bool bodiless = false);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Headers& headers() override { return w_.headers(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  Status Write(std::string_view data) override;
  Status Flush() override;
  bool CanFlush() const override { return w_.CanFlush(); }
  Result<Conn> Hijack() override;
  int status() const override { return w_.status(); }

  Status Close();

 private:
  struct Stream;
  Status pump(std::string_view in, int flush);

  ResponseWriter& w_;
  bool bodiless_;
  std::unique_ptr<Stream> z_;
  bool closed_ = false;
};

// JSON answers (Content-Type application/json) of at least this many bytes
// are compressed; smaller ones would only grow.
inline constexpr std::size_t kGzipMinJSON = 1024;

// Middleware: for a client that accepts gzip, an answer whose Content-Type is
// application/json is sent gzip-compressed (Content-Encoding gzip, Vary
// Accept-Encoding, no Content-Length) once it reaches kGzipMinJSON bytes or
// the handler flushes; a smaller one goes out as it is. Other answers, HEAD
// requests and answers that already have a Content-Encoding pass untouched,
// and so does a connection taken over before anything was written.
Handler CompressJSON(Handler next);

}  // namespace quorl::http
