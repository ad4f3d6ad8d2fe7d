/*
 * Backs the in-memory handler test helpers. Gunzip inflates one whole gzip stream, MakeRequest
 * fills a request with fixed defaults, and ResponseRecorder keeps the status, headers, body and
 * flush count instead of writing to a socket.
 */
#include "http/testing.h"

#include <zlib.h>

#include <memory>

namespace quorl::http {

std::string Gunzip(std::string_view in) {
  z_stream z{};
  // Window bits 15 plus 16 make zlib accept only a gzip wrapper; any error, or input that ends
  // before the stream does, gives "<bad gzip>".
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<bad gzip>";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

Request MakeRequest(std::string method, std::string_view target, std::string body) {
  Request r(std::move(method), target);
  if (r.host().empty()) r.SetHost("example.com");
  r.headers().Set("Host", r.host());
  r.SetRemoteAddr("192.0.2.1:1234", false);
  auto size = static_cast<std::int64_t>(body.size());
  r.SetBody(std::make_unique<StringReader>(std::move(body)), size);
  r.SetContext(Context::WithCancel(Context::Background()));
  return r;
}

void ResponseRecorder::WriteHeader(int status) {
  // Only the first status counts. Write and Flush set 200 first when none was set, and the headers
  // are copied at that moment.
  if (status_ != 0) return;
  status_ = status;
  sent_ = headers_;
}

Status ResponseRecorder::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
  return Ok();
}

Status ResponseRecorder::Flush() {
  if (status_ == 0) WriteHeader(200);
  ++flushes_;
  return Ok();
}

Result<Conn> ResponseRecorder::Hijack() {
  return Fail("http: a recorded response has no connection", ErrorKind::kUnsupported);
}

}  // namespace quorl::http
