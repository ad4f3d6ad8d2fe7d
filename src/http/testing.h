// Test helpers for handlers: a request built in memory and a ResponseWriter
// that records what a handler wrote. For tests only; one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace quorl::http {

// A request for target with body (declared length = body size), host
// "example.com", remote address "192.0.2.1:1234", a fresh context.
Request MakeRequest(std::string method, std::string_view target, std::string body = "");

// The bytes a gzip stream holds, or "<bad gzip>" when it is not one whole.
std::string Gunzip(std::string_view in);

class ResponseRecorder : public ResponseWriter {
 public:
  Headers& headers() override { return headers_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;
  Result<Conn> Hijack() override;
  int status() const override { return status_; }

  // The status, 200 when the handler wrote without one, 0 when it wrote nothing.
  int code() const { return status_; }
  const std::string& body() const { return body_; }
  // Headers as they were when the status was sent.
  const Headers& sentHeaders() const { return sent_; }
  int flushes() const { return flushes_; }

 private:
  Headers headers_;
  Headers sent_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

}  // namespace quorl::http
