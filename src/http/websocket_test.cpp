#include "http/websocket.h"

#include <gtest/gtest.h>

#include <future>

#include "http/request.h"
#include "http/response.h"
#include "http/test_support.h"

namespace quorl::http {
namespace {

using namespace testutil;

// Echoes every message with its type until the client closes, then records
// the close code and reason it saw.
struct EchoServer {
  // Set once, when the handler's connection ends. Each test accepts at most one upgrade, since a
  // second set_value would throw.
  std::promise<std::pair<int, std::string>> closed;
  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      UpgradeOptions o;
      o.maxMessageSize = 1024;
      o.checkOrigin = [](const Request& req) {
        return req.headers().Get("Origin") != "http://evil";
      };
      auto ws = Upgrade(w, r, o);
      // A refused upgrade has already answered through w, so the handler just returns.
      if (!ws) return;
      for (;;) {
        auto m = (*ws)->Read();
        if (!m) {
          // Any failed Read ends the loop. closeCode stays 0 when the failure was not a close
          // frame.
          closed.set_value({(*ws)->closeCode(), (*ws)->closeReason()});
          return;
        }
        // This message makes the server close first, with code 4001.
        if (m->data == "close-me") {
          (void)(*ws)->Close(4001, "no shell");
          closed.set_value({0, "server closed"});
          return;
        }
        (void)(*ws)->Write(m->type, m->data);
      }
    };
  }
};

void echoRoundTrip(WebSocket& ws) {
  ASSERT_TRUE(ws.WriteText("hello"));
  auto m = ws.Read();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->type, MessageType::kText);
  EXPECT_EQ(m->data, "hello");
  // Holds a NUL and a 0xff byte, so the echo must keep both the bytes and the binary type.
  std::string bin("\x00\x01\xff", 3);
  ASSERT_TRUE(ws.WriteBinary(bin));
  m = ws.Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, MessageType::kBinary);
  EXPECT_EQ(m->data, bin);
  // Only the send is checked; the pong is handled inside the stream.
  EXPECT_TRUE(ws.Ping("are you there"));
}

TEST(WebSocketTest, EchoOverTcp) {
  EchoServer echo;
  TestServer ts(echo.handler());
  // The path and query pass through parseWsUrl into the target; the echo handler ignores them.
  auto ws = Dial("ws://127.0.0.1:" + std::to_string(ts.port) + "/api/stacks/web/exec?container=a");
  ASSERT_TRUE(ws) << ws.error().message();
  echoRoundTrip(**ws);
  // Close waits for the server's close frame. The server's Read then fails and records the code
  // and reason it received.
  ASSERT_TRUE((*ws)->Close(kCloseNormal, "bye"));
  auto [code, reason] = echo.closed.get_future().get();
  EXPECT_EQ(code, kCloseNormal);
  EXPECT_EQ(reason, "bye");
}

TEST(WebSocketTest, EchoOverUnixSocket) {
  TempDir dir;
  std::string path = (dir.path / "dovuva.sock").string();
  EchoServer echo;
  TestServer ts(echo.handler(), {}, path);
  DialOptions o;
  o.unixSocket = path;
  // The URL's host is not used for connecting, because unixSocket is set.
  auto ws = Dial("ws://localhost/api/stacks/web/exec", o);
  ASSERT_TRUE(ws) << ws.error().message();
  echoRoundTrip(**ws);
  ASSERT_TRUE((*ws)->Close(kCloseNormal, ""));
  EXPECT_EQ(echo.closed.get_future().get().first, kCloseNormal);
}

TEST(WebSocketTest, ServerCloseCodeAndReasonReachTheClient) {
  EchoServer echo;
  TestServer ts(echo.handler());
  auto ws = Dial("ws://127.0.0.1:" + std::to_string(ts.port) + "/");
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*ws)->WriteText("close-me"));
  auto m = (*ws)->Read();
  // The server's Close reaches the client's pending Read as kEof, carrying the code and reason the
  // server sent.
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(ErrorKind::kEof)) << m.error().message();
  EXPECT_EQ((*ws)->closeCode(), 4001);
  EXPECT_EQ((*ws)->closeReason(), "no shell");
}

TEST(WebSocketTest, OversizedMessageClosesWith1009) {
  EchoServer echo;
  TestServer ts(echo.handler());
  auto ws = Dial("ws://127.0.0.1:" + std::to_string(ts.port) + "/");
  ASSERT_TRUE(ws);
  // 2000 bytes exceed the server's 1024-byte limit. The server's Read fails, and the client's Read
  // then sees a close frame with 1009.
  ASSERT_TRUE((*ws)->WriteBinary(std::string(2000, 'x')));
  auto m = (*ws)->Read();
  ASSERT_FALSE(m);
  EXPECT_EQ((*ws)->closeCode(), kCloseTooBig) << m.error().message();
}

TEST(WebSocketTest, RefusedHandshakesReportTheAnswer) {
  EchoServer echo;
  TestServer ts(echo.handler());
  std::string url = "ws://127.0.0.1:" + std::to_string(ts.port) + "/";
  DialOptions o;
  o.headers.Set("Origin", "http://evil");
  DialRefusal refusal;
  auto ws = Dial(url, o, &refusal);
  ASSERT_FALSE(ws);
  EXPECT_EQ(refusal.status, 403);
  // The body is what Error wrote for the 403.
  EXPECT_EQ(refusal.body, "Forbidden\n");

  // A plain request to a WebSocket route is refused by the upgrade.
  int fd = dialTcp(ts.port);
  // This request has no Connection or Upgrade token, so Upgrade answers 400 after the method
  // check.
  sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(readToEnd(fd).starts_with("HTTP/1.1 400 "));
  ::close(fd);
}

TEST(WebSocketTest, ReaderAndWriterThreadsAtOnce) {
  EchoServer echo;
  TestServer ts(echo.handler());
  auto ws = Dial("ws://127.0.0.1:" + std::to_string(ts.port) + "/");
  ASSERT_TRUE(ws);
  constexpr int kCount = 200;
  // A second thread writes while the main thread reads, so both directions are in flight on one
  // WebSocket. The echoes must come back in send order.
  std::thread writer([&] {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE((*ws)->WriteText(std::to_string(i)));
  });
  for (int i = 0; i < kCount; ++i) {
    auto m = (*ws)->Read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, std::to_string(i));
  }
  writer.join();
  EXPECT_TRUE((*ws)->Close(kCloseNormal, ""));
}

TEST(WebSocketTest, CloseFromAnotherThreadEndsAPendingRead) {
  EchoServer echo;
  TestServer ts(echo.handler());
  auto ws = Dial("ws://127.0.0.1:" + std::to_string(ts.port) + "/");
  ASSERT_TRUE(ws);
  std::promise<Result<Message>> readResult;
  // Read may start before or after Close. The test expects kEof either way, and expects the server
  // to see 1001.
  std::thread reader([&] { readResult.set_value((*ws)->Read()); });
  EXPECT_TRUE((*ws)->Close(kCloseGoingAway, "shutting down"));
  auto r = readResult.get_future().get();
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kEof)) << r.error().message();
  EXPECT_EQ(echo.closed.get_future().get().first, kCloseGoingAway);
}

TEST(WebSocketTest, AbortEndsAPendingRead) {
  EchoServer echo;
  TestServer ts(echo.handler());
  auto ws = Dial("ws://127.0.0.1:" + std::to_string(ts.port) + "/");
  ASSERT_TRUE(ws);
  std::promise<bool> failed;
  std::thread reader([&] { failed.set_value(!(*ws)->Read()); });
  (*ws)->Abort();
  EXPECT_TRUE(failed.get_future().get());
  reader.join();
  // After Abort the socket is closed, so writes fail too.
  EXPECT_FALSE((*ws)->WriteText("after abort"));
}

}  // namespace
}  // namespace quorl::http

namespace quorl::http {
namespace {

using namespace testutil;

// A client completes the handshake by hand and then never reads, with a 4096-byte receive buffer
// so the socket fills quickly. The server writes 64 KiB chunks with a 200 ms write timeout, and a
// Write must end with kDeadlineExceeded within 10 s.
TEST(WebSocketTest, PeerThatStopsReadingIsDropped) {
  std::promise<ErrorKind> outcome;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    UpgradeOptions o;
    o.writeTimeout = std::chrono::milliseconds(200);
    auto ws = Upgrade(w, r, o);
    if (!ws) return;
    std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 100000; ++i) {
      if (auto st = (*ws)->WriteBinary(chunk); !st) {
        outcome.set_value(st.error().kind());
        return;
      }
    }
    // Reached only if every write succeeded, which fails the expectation below.
    outcome.set_value(ErrorKind::kNone);
  });
  // A handshake by hand, and then never a read.
  int fd = dialTcp(ts.port);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // A fixed Sec-WebSocket-Key is used; this client never checks the server's 101 answer.
  sendAll(fd,
          "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), ErrorKind::kDeadlineExceeded);
  ::close(fd);
}

}  // namespace
}  // namespace quorl::http
