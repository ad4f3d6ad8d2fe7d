#include "http/testing.h"

#include <memory>

namespace quorl::http {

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
