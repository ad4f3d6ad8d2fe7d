// A fake libpod API for tests: an http::Server on a Unix socket in a
// temporary folder, answering with the handler the test gives. Serves on a
// thread of its own until destroyed. Test-only.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/handler.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"

namespace quorl::podman {

class FakeLibpod {
 public:
  explicit FakeLibpod(http::Handler handler) : server_(std::move(handler)) {
    char tmpl[] = "/tmp/libpod-XXXXXX";
    dir_ = mkdtemp(tmpl);
    socket_ = dir_ + "/podman.sock";
    auto l = http::Listener::Unix(socket_);
    EXPECT_TRUE(l.has_value());
    if (l) thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)server_.Serve(std::move(l)); });
  }
  ~FakeLibpod() {
    server_.Close();
    if (thread_.joinable()) thread_.join();
    std::filesystem::remove_all(dir_);
  }
  const std::string& socket() const { return socket_; }
  const std::string& dir() const { return dir_; }

 private:
  http::Server server_;
  std::string dir_;
  std::string socket_;
  std::thread thread_;
};

}  // namespace quorl::podman
