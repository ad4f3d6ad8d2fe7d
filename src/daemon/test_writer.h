// RecordingWriter: an http::ResponseWriter for handler tests that keeps the
// status, headers, body and every write and flush in memory. One test thread.
#pragma once

#include <string>
#include <vector>

#include "http/response.h"

namespace quorl::daemon::testing {

class RecordingWriter : public http::ResponseWriter {
 public:
  http::Headers& headers() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    events.push_back("header");
  }
  Status Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (gone) return Fail("client gone", ErrorKind::kIo);
    body += data;
    events.push_back("write " + std::to_string(data.size()));
    return Ok();
  }
  Status Flush() override {
    if (status_ == 0) WriteHeader(200);
    events.push_back("flush");
    return Ok();
  }
  Result<http::Conn> Hijack() override { return Fail("no connection"); }
  int status() const override { return status_; }

  bool gone = false;  // writes fail as if the client had left
  std::string body;
  std::vector<std::string> events;

 private:
  http::Headers headers_;
  int status_ = 0;
};

}  // namespace quorl::daemon::testing
