// The server against clients that hold on: connection caps, body and write
// deadlines, and bodies left unread.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "http/test_support.h"

namespace quorl::http {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = std::chrono::seconds(10);  // a hang fails, never blocks the run

// A TCP connection from a chosen loopback source address.
int dialFrom(const char* source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, source, &src.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    ::close(fd);
    return -1;
  }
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

// Handlers that hold their request until released, counting who came in.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> entered = 0;

  Handler handler() {
    return [this](ResponseWriter& w, Request&) {
      ++entered;
      opened.wait_for(kBound);
      (void)w.Write("done");
    };
  }
  void waitEntered(int n) {
    auto until = Clock::now() + kBound;
    while (entered.load() < n && Clock::now() < until) std::this_thread::sleep_for(5ms);
  }
};

constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST(ServerLimitsTest, ConnectionsOverTheCapAreAnswered503AndClosed) {
  Gate gate;
  ServerOptions o;
  o.maxConnections = 3;
  TestServer ts(gate.handler(), o);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(dialTcp(ts.port));
    sendAll(held.back(), kGet);
  }
  gate.waitEntered(3);
  int over = dialTcp(ts.port);
  ASSERT_GE(over, 0);
  std::string refused = readToEnd(over);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
  EXPECT_TRUE(refused.ends_with("too many connections\n")) << refused;
  ::close(over);
  EXPECT_EQ(ts.server.OpenConnections(), 3u);

  gate.open.set_value();
  for (int fd : held) {
    EXPECT_TRUE(readToEnd(fd).ends_with("done"));
    ::close(fd);
  }
  // The places are free again once the held connections ended.
  auto until = Clock::now() + kBound;
  while (ts.server.OpenConnections() > 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  int again = dialTcp(ts.port);
  sendAll(again, kGet);
  EXPECT_TRUE(readToEnd(again).ends_with("done"));
  ::close(again);
}

TEST(ServerLimitsTest, OneClientCannotTakeEveryPlace) {
  Gate gate;
  ServerOptions o;
  o.maxConnections = 10;
  o.maxConnectionsPerClient = 2;
  TempDir dir;
  TestServer ts(gate.handler(), o, (dir.path / "s.sock").string());
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(dialFrom("127.0.0.2", ts.port));
    ASSERT_GE(held.back(), 0);
    sendAll(held.back(), kGet);
  }
  gate.waitEntered(2);
  int third = dialFrom("127.0.0.2", ts.port);
  EXPECT_TRUE(readToEnd(third).starts_with("HTTP/1.1 503 "));
  ::close(third);

  // Another address, and the Unix socket (no client address), still get in.
  for (int fd :
       {dialFrom("127.0.0.3", ts.port), dialUnix(ts.socketPath), dialUnix(ts.socketPath)}) {
    ASSERT_GE(fd, 0);
    sendAll(fd, kGet);
    held.push_back(fd);
  }
  gate.waitEntered(5);
  EXPECT_EQ(gate.entered.load(), 5);
  gate.open.set_value();
  for (int fd : held) {
    EXPECT_TRUE(readToEnd(fd).ends_with("done"));
    ::close(fd);
  }
}

// Reads the body and answers what came of it.
Handler echoBody() {
  return [](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(1 << 20);
    if (!body) {
      w.WriteHeader(body.error().kind() == ErrorKind::kDeadlineExceeded ? 408 : 400);
      (void)w.Write(body.error().message());
      return;
    }
    (void)w.Write(*body);
  };
}

TEST(ServerLimitsTest, BodyThatStopsComingTimesOut) {
  ServerOptions o;
  o.bodyReadTimeout = 150ms;
  TestServer ts(echoBody(), o);
  int fd = dialTcp(ts.port);
  sendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  auto start = Clock::now();
  std::string got = readToEnd(fd);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 408 ")) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  ::close(fd);
}

TEST(ServerLimitsTest, BodyDeadlineIsRenewedAsBytesArrive) {
  ServerOptions o;
  o.bodyReadTimeout = 200ms;
  TestServer ts(echoBody(), o);
  int fd = dialTcp(ts.port);
  sendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\nConnection: close\r\n\r\n");
  // Six bytes over about 600 ms: longer than one limit, never a gap that long.
  for (char c : std::string("abcdef")) {
    std::this_thread::sleep_for(100ms);
    sendAll(fd, std::string(1, c));
  }
  std::string got = readToEnd(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  EXPECT_TRUE(got.ends_with("abcdef")) << got;
  ::close(fd);
}

TEST(ServerLimitsTest, LargeUnreadBodyClosesInsteadOfDraining) {
  // A refusal that never reads the body (as a sign-in gate does).
  TestServer ts([](ResponseWriter& w, Request&) { w.WriteHeader(401); });
  struct Case {
    std::string name;
    std::string request;
  };
  const Case cases[] = {
      {"declared large", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\nxyz"},
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n"},
      // Small, but the rest never comes: the drain gives up quickly.
      {"small but stalled", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nxyz"},
  };
  for (const Case& c : cases) {
    int fd = dialTcp(ts.port);
    sendAll(fd, c.request);
    auto start = Clock::now();
    std::string got = readToEnd(fd);  // ends when the server closes
    EXPECT_LT(Clock::now() - start, 5s) << c.name;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 401 ")) << c.name << ": " << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.name << ": " << got;
    ::close(fd);
  }
}

TEST(ServerLimitsTest, ClientThatStopsReadingIsDropped) {
  std::promise<std::pair<bool, bool>> outcome;  // the write failed, the context ended
  ServerOptions o;
  o.writeTimeout = 200ms;
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        // A stream that goes on for as long as anyone takes it.
        std::string chunk(64 * 1024, 'x');
        bool failed = false;
        for (int i = 0; i < 100000 && !failed; ++i) failed = !w.Write(chunk) || !w.Flush();
        outcome.set_value({failed, r.ctx()->Done()});
      },
      o);
  int fd = dialTcp(ts.port);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(kBound), std::future_status::ready) << "the handler waited on the client";
  auto [failed, ended] = f.get();
  EXPECT_TRUE(failed);
  EXPECT_TRUE(ended);
  ::close(fd);
}

TEST(ServerLimitsTest, CapsFollowTheDescriptorLimit) {
  struct Case {
    std::size_t limit;
    std::size_t tcp, perClient, local;
  };
  const Case cases[] = {
      {1024, 768, 192, 64},
      {256, 140, 35, 20},
      {20000, 1024, 256, 64},
      {64, 12, 8, 4},  // no room to speak of: still serves a few
  };
  for (const Case& c : cases) {
    ConnectionCaps caps = CapsForOpenFiles(c.limit);
    EXPECT_EQ(caps.tcp, c.tcp) << c.limit;
    EXPECT_EQ(caps.tcpPerClient, c.perClient) << c.limit;
    EXPECT_EQ(caps.local, c.local) << c.limit;
    // TCP and the Unix socket together always leave the reserve free.
    if (c.limit >= 256) {
      EXPECT_LT(caps.tcp + caps.local, c.limit - 64) << c.limit;
    }
  }
}

}  // namespace
}  // namespace quorl::http
