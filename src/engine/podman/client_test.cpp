/*
 * Tests for the podman API client: choosing the socket from QUORL_PODMAN_SOCKET, turning status
 * codes into error text, and the paths Ping and SocketClient::Do send under /v4.0.0/libpod. They
 * also check that a missing or non-socket path is named in the error, that query members are
 * sorted, that one kept-alive connection serves several threads, that a request ends after 10 s on
 * an injected clock, and how framed log output is demultiplexed. SocketPath reads the process
 * environment, so tests that set the variable unset it at the end of their body and later tests
 * get the default path again.
 */
#include "engine/podman/client.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fstream>

#include "engine/podman/fake_libpod_test.h"
#include "engine/podman/probes.h"

namespace quorl::podman {
namespace {

TEST(SocketPath, EnvironmentOrDefault) {
  // An empty value counts as unset: it gives the same default path as an absent variable.
  setenv("QUORL_PODMAN_SOCKET", "", 1);
  EXPECT_EQ(SocketPath(), "/var/run/podman/podman.sock");
  unsetenv("QUORL_PODMAN_SOCKET");
  EXPECT_EQ(SocketPath(), "/var/run/podman/podman.sock");
  setenv("QUORL_PODMAN_SOCKET", "/tmp/x.sock", 1);
  EXPECT_EQ(SocketPath(), "/tmp/x.sock");
  unsetenv("QUORL_PODMAN_SOCKET");
}

TEST(StatusLine, CodeAndReason) {
  EXPECT_EQ(statusLine(500), "500 Internal Server Error");
  EXPECT_EQ(statusLine(404), "404 Not Found");
}

TEST(Ping, AnswersAndStatusErrors) {
  // Atomic so the test can change the handler's answer between the two pings.
  std::atomic<int> status{200};
  std::string seenPath;
  FakeLibpod pod([&](http::ResponseWriter& w, http::Request& r) {
    seenPath = r.path();
    w.WriteHeader(status);
    (void)w.Write("OK");
  });
  setenv("QUORL_PODMAN_SOCKET", pod.socket().c_str(), 1);
  EXPECT_TRUE(Ping(Context::Background()));
  // The client puts the versioned libpod prefix in front of the API path it is given.
  EXPECT_EQ(seenPath, "/v4.0.0/libpod/_ping");
  status = 500;
  auto err = Ping(Context::Background());
  // A 500 answer makes Ping an error whose message uses statusLine's "code reason" form.
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "unexpected status 500 Internal Server Error");
  unsetenv("QUORL_PODMAN_SOCKET");
}

// A socket that does not answer is named in plain words, not through the URL
// of the request that failed.
TEST(SocketClient, TransportFailuresNameTheSocket) {
  FakeLibpod pod([](http::ResponseWriter& w, http::Request&) { (void)w.Write("OK"); });
  // This path is never created, while notSocket is a regular file. Connecting fails in a different
  // way for each, and each failure must be named differently.
  std::string missing = pod.dir() + "/none.sock";
  std::string notSocket = pod.dir() + "/plain";
  { std::ofstream(notSocket) << "x"; }
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {missing, "podman's API at " + missing +
                    " did not answer: there is no socket at that path (is podman's API service "
                    "running?)"},
      {notSocket, "podman's API at " + notSocket + " did not answer: that path is not a socket"},
  };
  // Each path is tried twice, through a SocketClient given the path and through Ping, which finds
  // it through QUORL_PODMAN_SOCKET. Both must give the same wording.
  for (const auto& c : cases) {
    SocketClient client(c.path);
    auto resp = client.Do(Context::Background(), "GET", "containers/json");
    ASSERT_FALSE(resp);
    // A transport failure is classed as kUnavailable, not as a status error.
    EXPECT_TRUE(resp.error().Is(ErrorKind::kUnavailable));
    EXPECT_EQ(resp.error().message(), c.want);
    setenv("QUORL_PODMAN_SOCKET", c.path.c_str(), 1);
    auto ping = Ping(Context::Background());
    ASSERT_FALSE(ping);
    EXPECT_EQ(ping.error().message(), c.want);
  }
  unsetenv("QUORL_PODMAN_SOCKET");
}

TEST(SocketClient, QueryMembersInNameOrder) {
  std::string target;
  FakeLibpod pod([&](http::ResponseWriter& w, http::Request& r) {
    target = r.path() + "?" + r.rawQuery();
    (void)w.Write("[]");
  });
  SocketClient c(pod.socket());
  http::Query q;
  // Members are set as filters and then all, yet the expected target has all first, so Do sorts
  // them by name whatever the insertion order.
  q.Set("filters", R"({"label":["io.podman.compose.project=web"]})");
  q.Set("all", "true");
  auto resp = c.Do(Context::Background(), "GET", "containers/json", q);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "[]");
  // The JSON's braces, quotes, colon, brackets and '=' are percent-encoded in the query.
  EXPECT_EQ(target,
            "/v4.0.0/libpod/containers/json?all=true&filters=%7B%22label%22%3A%5B%22io.podman."
            "compose.project%3Dweb%22%5D%7D");
}

// A minimal podman socket that counts the connections made to it and answers
// every request on them with "[]".
class CountingSocket {
 public:
  // Binds a listener in a fresh directory made by mkdtemp, which fills in the X's. One acceptor
  // thread starts a serving thread per connection. connections_ is atomic because the acceptor
  // counts while the test thread reads the count.
  CountingSocket() {
    char tmpl[] = "/tmp/libpod-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/podman.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sa was zeroed and at most size-1 bytes are copied, so sun_path stays terminated.
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // the listener was shut down
        ++connections_;
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        servers_.emplace_back([c] { serve(c); });
      }
    });
  }
  // The order matters. Shutting down the listener makes accept4 fail so the acceptor returns.
  // Shutting down each connection makes serve's read return 0 so its thread ends. Only then are
  // the threads joined and the descriptors closed, so no server is still reading a descriptor that
  // has been closed.
  ~CountingSocket() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : servers_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  int connections() const { return connections_; }

 private:
  // Buffers the bytes read and answers each header block that ends in a blank line with a fixed
  // 200 carrying a two-byte body. Two requests arriving in one read get two answers. Request
  // bodies are not read. Content-Length lets the client reuse the connection.
  static void serve(int c) {
    std::string in;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(c, buf, sizeof buf);
      // Zero means the peer closed or the destructor shut the connection down; either way the
      // thread ends.
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      for (auto end = in.find("\r\n\r\n"); end != std::string::npos; end = in.find("\r\n\r\n")) {
        in.erase(0, end + 4);
        constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]";
        // MSG_NOSIGNAL keeps a client that has hung up from raising SIGPIPE in the test process.
        if (::send(c, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) < 0) return;
      }
    }
  }

  std::string dir_, path_;
  int fd_ = -1;
  std::atomic<int> connections_{0};
  std::mutex mu_;  // guards conns_ and servers_ against the destructor
  std::vector<int> conns_;
  std::vector<std::thread> servers_;
  std::thread acceptor_;
};

// Each request comes from a new thread through std::async, and each get() waits before the next
// starts. The single connection counted shows the client reuses an idle connection across threads.
TEST(SocketClient, KeepsConnectionsAlive) {
  CountingSocket pod;
  SocketClient c(pod.path());
  for (int i = 0; i < 5; ++i) {
    auto resp = std::async(std::launch::async, [&] {
                  return c.Do(Context::Background(), "GET", "containers/json");
                }).get();
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "[]");
  }
  EXPECT_EQ(pod.connections(), 1);
}

// A podman that stops answering holds a request for at most 10 s on the
// client's clock.
TEST(SocketClient, RequestsEndAfterTenSeconds) {
  // Released after the client has given up, so the handler does not hold the server for its full
  // 20 s.
  std::promise<void> release;
  auto released = release.get_future().share();
  FakeLibpod pod([&, released](http::ResponseWriter& w, http::Request& r) {
    // Waits up to 20 s of real time, well past the 10 s the client allows on its own clock.
    released.wait_for(std::chrono::seconds(20));
  });
  FakeClock clock;
  SocketClient c(pod.socket(), clock);
  auto call = std::async(std::launch::async,
                         [&] { return c.Do(Context::Background(), "GET", "info"); });
  // Waits until the client has armed its one timer; advancing before that would move time before
  // the deadline exists.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(9));
  // At 9 s the call must still be pending; 50 ms of real waiting gives it a chance to end too
  // soon.
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(1));
  auto resp = call.get();
  release.set_value();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrorKind::kDeadlineExceeded)) << resp.error().message();
}

// Builds a frame header of eight bytes: a stream byte, zeros, and the length in the last byte.
// That is enough for texts under 256 bytes.
TEST(LogTailProbe, DemultiplexesTheLastLines) {
  std::string frames;
  auto frame = [](char stream, const std::string& text) {
    std::string h = {stream, 0, 0, 0, 0, 0, 0, static_cast<char>(text.size())};
    return h + text;
  };
  frames = frame(1, "starting\n") + frame(2, "error: boom\n");
  std::string seen;
  FakeLibpod pod([&](http::ResponseWriter& w, http::Request& r) {
    seen = r.rawPath() + "?" + r.rawQuery();
    if (r.path().find("missing") != std::string::npos) {
      w.WriteHeader(404);
      (void)w.Write("no such container");
      return;
    }
    (void)w.Write(frames);
  });
  SocketClient client(pod.socket());
  // logTail goes through the given client; the first argument is null here.
  Probes p = HostProbes(nullptr, RealClock(), &client);
  EXPECT_EQ(p.logTail(Context::Background(), "abc/def"), "starting\nerror: boom\n");
  // The slash in the id is escaped as %2F in the raw path so it stays one path segment. Both
  // streams and the last 12 lines are asked for.
  EXPECT_EQ(seen, "/v4.0.0/libpod/containers/abc%2Fdef/logs?stderr=true&stdout=true&tail=12");
  // A 404 gives an empty tail, not an error.
  EXPECT_EQ(p.logTail(Context::Background(), "missing"), "");
}

// Cases: an empty body; text without frame headers passed through unchanged; two frames joined
// whatever their stream; and a last frame whose header promises 5 bytes but holds 2, which yields
// the bytes present.
TEST(DemuxLogs, Table) {
  std::string h1 = {1, 0, 0, 0, 0, 0, 0, 3};
  std::string h2 = {2, 0, 0, 0, 0, 0, 0, 5};
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain text\n", "plain text\n"},
      {h1 + "ab\n" + h2 + "err\n", "ab\nerr\n"},
      {h1 + "ab\n" + h2 + "er", "ab\ner"},  // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(demuxLogs(c.body), c.want);
}

}  // namespace
}  // namespace quorl::podman
