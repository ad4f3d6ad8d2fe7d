// Raw socket helpers for the HTTP layer's own tests: a client that sends
// exact bytes and reads exact replies. Tests only.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "http/server.h"

namespace quorl::http::testutil {

// Every read gives up after this, so a broken server fails a test instead of
// hanging it.
inline void setReadLimit(int fd) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

inline int dialTcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  setReadLimit(fd);
  return fd;
}

inline int dialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  setReadLimit(fd);
  return fd;
}

inline void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the peer closes (or the read limit).
inline std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Reads until out contains needle (or the peer closes); returns all read.
inline std::string readUntil(int fd, std::string_view needle, std::string* rest = nullptr) {
  std::string out = rest ? std::move(*rest) : std::string();
  char buf[4096];
  while (out.find(needle) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A temporary folder removed at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/quorl-http-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A Server serving on a fresh loopback port (and optionally a Unix socket)
// from background threads; shut down at the end of the test.
struct TestServer {
  Server server;
  int port = 0;
  std::string socketPath;
  std::thread tcpThread;
  std::thread unixThread;

  explicit TestServer(Handler h, ServerOptions o = {}, std::string unixPath = "")
      : server(std::move(h), std::move(o)), socketPath(std::move(unixPath)) {
    auto l = Listener::Tcp("127.0.0.1:0");
    port = l->port();
    tcpThread =
        std::thread([this, l = std::move(*l)]() mutable { (void)server.Serve(std::move(l)); });
    if (!socketPath.empty()) {
      auto u = Listener::Unix(socketPath);
      if (u) {
        unixThread =
            std::thread([this, u = std::move(*u)]() mutable { (void)server.Serve(std::move(u)); });
      }
    }
  }
  ~TestServer() {
    (void)server.Shutdown(std::chrono::seconds(5));
    server.Close();
    tcpThread.join();
    if (unixThread.joinable()) unixThread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

}  // namespace quorl::http::testutil
