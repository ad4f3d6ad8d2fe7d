/*
 * Drives the HTTP server end to end over real loopback TCP and Unix sockets. Each test starts a
 * TestServer with a small handler, writes exact request bytes through the raw socket helpers, and
 * checks the reply bytes, when the connection closes, and the state of the handler's context.
 * Handlers and test bodies wait on each other through promises and futures, and every such wait is
 * bounded by kBound. Listener tests check socket file modes, stale sockets, close-on-exec and
 * address parsing directly.
 */
#include "http/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "http/error.h"
#include "http/request.h"
#include "http/response.h"
#include "http/test_support.h"

namespace quorl::http {
namespace {

using namespace std::chrono_literals;
using namespace testutil;

constexpr auto kBound = std::chrono::seconds(10);  // a hang fails, never blocks the run

// Sets only the header deadline, the keep-alive idle deadline and the header size cap; every other
// option keeps its default. BadRequestsAreRefused passes 0s for both deadlines.
ServerOptions limits(std::chrono::nanoseconds header, std::chrono::nanoseconds idle,
                     std::size_t maxHeader = 1 << 20) {
  ServerOptions o;
  o.readHeaderTimeout = header;
  o.idleTimeout = idle;
  o.maxHeaderBytes = maxHeader;
  return o;
}

// Echoes the path as JSON: for "/a" the body {"path":"/a"} plus a newline is 14 bytes, the
// Content-Length that KeepAliveWithContentLength expects.
Handler hello() {
  return [](ResponseWriter& w, Request& r) {
    w.headers().Set("Content-Type", "application/json");
    (void)w.Write("{\"path\":\"" + r.path() + "\"}\n");
  };
}

TEST(ServerTest, KeepAliveWithContentLength) {
  TestServer ts(hello());
  int fd = dialTcp(ts.port);
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  // Reads only up to the end of the first body, so the connection stays open for the second
  // request on the same socket.
  std::string first = readUntil(fd, "}\n");
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_NE(first.find("Content-Length: 14\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(first.find("Transfer-Encoding"), std::string::npos);
  // This request asks to close, so readToEnd returns on the server's close, and the reply must
  // echo Connection: close.
  sendAll(fd, "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string second = readToEnd(fd);
  EXPECT_NE(second.find("Connection: close\r\n"), std::string::npos) << second;
  EXPECT_TRUE(second.ends_with("{\"path\":\"/b\"}\n")) << second;
  ::close(fd);
}

TEST(ServerTest, StreamedChunksArriveBeforeHandlerEnds) {
  std::promise<void> clientSawFirst;
  auto sawFirst = clientSawFirst.get_future();
  // Flush sends the bytes written so far before the handler returns, so the total length is not
  // yet known and the reply must be chunked.
  TestServer ts([&](ResponseWriter& w, Request&) {
    (void)w.Write("first");
    (void)w.Flush();
    // The handler goes on only once the client has the first chunk.
    if (sawFirst.wait_for(kBound) != std::future_status::ready) return;
    (void)w.Write("second");
  });
  int fd = dialTcp(ts.port);
  sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Chunk framing is the hex size 5, CRLF, the data, then CRLF. Reading up to "first\r\n" proves
  // the chunk arrived while the handler still blocks on sawFirst.
  std::string head = readUntil(fd, "first\r\n");
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\n\r\n5\r\nfirst\r\n"), std::string::npos) << head;
  clientSawFirst.set_value();
  std::string rest = readToEnd(fd);
  // 6 is the length of "second" in hex; the zero-size chunk and the blank line end the chunked
  // body.
  EXPECT_EQ(rest, "6\r\nsecond\r\n0\r\n\r\n");
  ::close(fd);
}

TEST(ServerTest, ClientCloseEndsHandlerContext) {
  std::promise<void> started;
  std::promise<bool> ended;
  TestServer ts([&](ResponseWriter&, Request& r) {
    started.set_value();
    // The handler blocks on its context for up to kBound. Closing the client socket must end the
    // context, and the test expects WaitFor to report true.
    ended.set_value(r.ctx()->WaitFor(kBound));
  });
  int fd = dialTcp(ts.port);
  sendAll(fd, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(started.get_future().wait_for(kBound), std::future_status::ready);
  ::close(fd);
  auto f = ended.get_future();
  // One second beyond kBound, so even a context that never ends still produces a value to check
  // instead of hanging.
  ASSERT_EQ(f.wait_for(kBound + 1s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(ServerTest, UnreadBodyDoesNotEndContextButHangUpDoes) {
  // A body the handler has not read yet is not mistaken for a hang-up.
  std::promise<void> started;
  std::promise<bool> endedEarly;
  std::promise<void> release;
  auto rel = release.get_future();
  TestServer ts([&](ResponseWriter& w, Request& r) {
    started.set_value();
    // Until released, the five body bytes sit unread in the socket; readable data must not be
    // taken for a hang-up.
    rel.wait_for(kBound);
    // Sampled before the body is read: Done must still be false at this point.
    endedEarly.set_value(r.ctx()->Done());
    auto body = r.ReadBody(1 << 20);
    (void)w.Write(body ? *body : "error");
  });
  int fd = dialTcp(ts.port);
  sendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  ASSERT_EQ(started.get_future().wait_for(kBound), std::future_status::ready);
  release.set_value();
  EXPECT_FALSE(endedEarly.get_future().get());
  EXPECT_TRUE(readToEnd(fd).ends_with("\r\n\r\nhello"));
  ::close(fd);
}

TEST(ServerTest, SlowHeadersAreCutAtHeaderTimeout) {
  std::atomic<int> served = 0;
  // The header deadline is 150 ms and the idle limit 10 s, so only the header deadline can close
  // this connection within the 9 s check below.
  TestServer ts([&](ResponseWriter&, Request&) { ++served; }, limits(150ms, 10s));
  int fd = dialTcp(ts.port);
  sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n");  // never finishes the header
  auto start = std::chrono::steady_clock::now();
  std::string got = readToEnd(fd);  // returns when the server closes
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s) << "not cut by the header limit";
  // The server closes without any reply, and the handler is never called.
  EXPECT_EQ(got, "");
  EXPECT_EQ(served.load(), 0);
  ::close(fd);
}

TEST(ServerTest, IdleKeepAliveConnectionIsClosed) {
  // The reply arrives first; readToEnd then returns only when the server closes the connection
  // after 100 ms idle.
  TestServer ts(hello(), limits(10s, 100ms));
  int fd = dialTcp(ts.port);
  sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = readToEnd(fd);  // the reply, then the close at the idle limit
  EXPECT_TRUE(got.ends_with("{\"path\":\"/\"}\n")) << got;
  ::close(fd);
}

TEST(ServerTest, ShutdownWaitsForInFlightRequestAndClosesIdleOnes) {
  std::promise<void> started;
  std::promise<void> release;
  auto rel = release.get_future();
  std::atomic<bool> handlerDone = false;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.path() == "/slow") {
      started.set_value();
      rel.wait_for(kBound);
      (void)w.Write("done");
      handlerDone = true;
      return;
    }
    (void)w.Write("quick");
  });
  int idle = dialTcp(ts.port);
  sendAll(idle, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The idle connection has finished one request and is kept alive, waiting for a next one.
  ASSERT_NE(readUntil(idle, "quick").find("quick"), std::string::npos);

  int busy = dialTcp(ts.port);
  sendAll(busy, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(started.get_future().wait_for(kBound), std::future_status::ready);

  std::atomic<bool> shutdownDone = false;
  bool doneWhenShutdownReturned = false;
  Status result = Ok();
  // Shutdown runs on its own thread because it blocks until the busy handler returns. handlerDone
  // is read right after Shutdown returns, to prove that it waited.
  std::thread stopper([&] {
    result = ts.server.Shutdown(kBound);
    doneWhenShutdownReturned = handlerDone.load();
    shutdownDone = true;
  });
  // The idle connection is closed at once, while the busy one still runs.
  EXPECT_EQ(readToEnd(idle), "");
  // The idle connection's close arrived while Shutdown is still waiting; the busy handler is
  // released only on the next line.
  EXPECT_FALSE(shutdownDone.load());
  release.set_value();
  std::string reply = readToEnd(busy);
  stopper.join();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_TRUE(doneWhenShutdownReturned);
  // A request still in flight during shutdown is answered with Connection: close.
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("done"));
  // After Shutdown returns, the port no longer accepts connections, so dialTcp gives -1.
  EXPECT_LT(dialTcp(ts.port), 0) << "still listening after shutdown";
  ::close(idle);
  ::close(busy);
}

TEST(ServerTest, ShutdownGivesUpAtItsLimit) {
  std::promise<void> started;
  std::promise<void> release;
  auto rel = release.get_future();
  TestServer ts([&](ResponseWriter&, Request&) {
    started.set_value();
    rel.wait_for(kBound);
  });
  int fd = dialTcp(ts.port);
  sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(started.get_future().wait_for(kBound), std::future_status::ready);
  // With a 50 ms limit and a handler still blocked, Shutdown returns a deadline-exceeded error
  // instead of waiting. Releasing the handler afterwards lets the TestServer destructor finish.
  auto st = ts.server.Shutdown(50ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadlineExceeded));
  release.set_value();
  ::close(fd);
}

TEST(ServerTest, UnixSocketServesSameHandlerPrivately) {
  TempDir dir;
  std::string path = (dir.path / "dovuva.sock").string();
  TestServer ts(
      [](ResponseWriter& w, Request& r) {
        (void)w.Write(std::string(r.viaUnixSocket() ? "unix " : "tcp ") + r.remoteAddr());
      },
      {}, path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may read and write the socket file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  int u = dialUnix(path);
  ASSERT_GE(u, 0);
  sendAll(u, "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  // Over the Unix socket there is no client address, and remoteAddr reads "@".
  EXPECT_TRUE(readToEnd(u).ends_with("\r\n\r\nunix @"));
  ::close(u);
  int t = dialTcp(ts.port);
  sendAll(t, "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  // Over TCP the remote address is IPv4 loopback followed by a port.
  EXPECT_NE(readToEnd(t).find("\r\n\r\ntcp 127.0.0.1:"), std::string::npos);
  ::close(t);

  // A running server's socket is never taken over.
  auto again = Listener::Unix(path);
  // Binding the path of a live server fails with kInUse and leaves the running socket in place.
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorKind::kInUse)) << again.error().message();
  EXPECT_NE(again.error().message().find("already in use"), std::string::npos);
}

TEST(ServerTest, StaleUnixSocketIsReplacedAndOtherFilesRefused) {
  TempDir dir;
  std::string path = (dir.path / "dovuva.sock").string();
  {
    // A socket file whose server is gone: bound, then closed without unlink.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // strncpy stops one byte short of the end, and the zeroed struct supplies the terminator.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::chmod(path.c_str(), 0666);
    ::close(fd);
  }
  {
    // The stale file had mode 0666; Listener::Unix replaces it with a fresh socket at 0600 whose
    // descriptor is close-on-exec.
    auto l = Listener::Unix(path);
    ASSERT_TRUE(l) << l.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(::fcntl(l->fd(), F_GETFD) & FD_CLOEXEC);
  }
  // Closing the listener removes its socket file.
  EXPECT_FALSE(std::filesystem::exists(path));

  std::string plain = (dir.path / "file").string();
  { std::ofstream(plain) << "keep me"; }
  // A path that holds a regular file is refused with kAlreadyExists, and the file stays untouched.
  auto l = Listener::Unix(plain);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Is(ErrorKind::kAlreadyExists));
  EXPECT_TRUE(std::filesystem::exists(plain));
}

// Creating sockets leaves the process umask alone: files another thread
// creates meanwhile get their usual mode, and each socket is still 0600 and
// leaves no private folder behind.
TEST(ServerTest, UnixSocketCreationLeavesTheUmaskToOtherThreads) {
  TempDir dir;
  // A known umask of 022 makes the writer's 0666 requests come out as 0644; the old mask is
  // restored afterwards.
  mode_t old = ::umask(022);
  std::atomic<bool> stop{false};
  std::atomic<int> wrongModes{0};
  // Creates and removes files in a cycle of 50 names while sockets are being made. Any file whose
  // mode is not 0644 is counted, because it would show the umask changed under this thread.
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      std::string f = (dir.path / ("file-" + std::to_string(i % 50))).string();
      int fd = ::open(f.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      struct stat st {};
      if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0644) wrongModes++;
      ::close(fd);
      ::unlink(f.c_str());
    }
  });
  // Two hundred sockets give the writer many chances to overlap with a socket creation.
  for (int i = 0; i < 200; ++i) {
    std::string path = (dir.path / ("s" + std::to_string(i) + ".sock")).string();
    auto l = Listener::Unix(path);
    ASSERT_TRUE(l) << l.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  stop = true;
  writer.join();
  ::umask(old);
  EXPECT_EQ(wrongModes.load(), 0);
  // No leftover entry whose name starts with ".sock-" may remain in the folder.
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".sock-")) << e.path();
  }
}

TEST(ServerTest, RequestBodiesFixedChunkedAndExpectContinue) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(1 << 20);
    (void)w.Write(std::to_string(r.contentLength()) + ":" +
                  (body ? *body : body.error().message()));
  });
  struct Case {
    std::string request;
    std::string reply;
  };
  // contentLength gives -1 for the chunked body and 0 for a GET that has no body.
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "5:hello"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "-1:abcde"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "0:"},
  };
  int fd = dialTcp(ts.port);
  for (const auto& c : cases) {  // one connection: bodies must end where they should
    sendAll(fd, c.request);
    std::string got = readUntil(fd, c.reply);
    EXPECT_TRUE(got.ends_with(c.reply)) << got;
  }
  // Expect: 100-continue gets its interim answer once the handler reads.
  sendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  // Reads only the head of the interim reply. The three body bytes are sent after it, and the
  // final reply then carries 3:xyz.
  std::string interim = readUntil(fd, "\r\n\r\n");
  EXPECT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n")) << interim;
  sendAll(fd, "xyz");
  EXPECT_TRUE(readUntil(fd, "3:xyz").ends_with("3:xyz"));
  ::close(fd);
}

TEST(ServerTest, UnreadBodyIsSkippedForTheNextRequest) {
  TestServer ts([](ResponseWriter& w, Request& r) { (void)w.Write(r.path()); });
  int fd = dialTcp(ts.port);
  // Both requests go in one write. The handler never reads /one's four-byte body, so the server
  // must skip exactly those four bytes for "GET /two" to parse as the next request.
  sendAll(fd,
          "POST /one HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbodyGET /two "
          "HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = readUntil(fd, "/two");
  EXPECT_NE(got.find("/one"), std::string::npos);
  EXPECT_TRUE(got.ends_with("/two")) << got;
  ::close(fd);
}

TEST(ServerTest, BadRequestsAreRefused) {
  // The 1024-byte header cap makes the 4000-byte X-Big header draw 431. Each case gets a fresh
  // connection because readToEnd waits for the close after the refusal.
  TestServer ts(hello(), limits(0s, 0s, 1024));
  const std::pair<std::string, std::string> cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 "},
  };
  for (const auto& [req, want] : cases) {
    int fd = dialTcp(ts.port);
    sendAll(fd, req);
    std::string got = readToEnd(fd);
    EXPECT_TRUE(got.starts_with(want)) << req.substr(0, 40) << " -> " << got;
    ::close(fd);
  }
}

TEST(ServerTest, HeadAndNoBodyStatuses) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    if (r.path() == "/none") {
      // A 204 allows no body: Write must fail, and the reply has no Content-Length and ends right
      // after the header.
      w.WriteHeader(204);
      EXPECT_FALSE(w.Write("x"));
      return;
    }
    (void)w.Write("12345");
  });
  int fd = dialTcp(ts.port);
  sendAll(fd, "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  // A HEAD reply carries the Content-Length the body would have, 5, but no body bytes, so reading
  // stops at the end of the header.
  std::string head = readUntil(fd, "\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
  sendAll(fd, "GET /none HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string none = readToEnd(fd);
  EXPECT_TRUE(none.starts_with("HTTP/1.1 204 No Content\r\n")) << none;
  EXPECT_EQ(none.find("Content-Length"), std::string::npos);
  EXPECT_TRUE(none.ends_with("\r\n\r\n"));
  ::close(fd);
}

TEST(ServerTest, HeaderValuesCannotSplitTheReply) {
  TestServer ts([](ResponseWriter& w, Request&) {
    w.headers().Set("X-Echo", "a\r\nSet-Cookie: evil=1");
    (void)w.Write("ok");
  });
  int fd = dialTcp(ts.port);
  sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = readToEnd(fd);
  // The CRLF inside the header value must not reach the wire as a line break, so no line may begin
  // with Set-Cookie.
  EXPECT_EQ(got.find("\r\nSet-Cookie"), std::string::npos) << got;
  ::close(fd);
}

TEST(ServerTest, HijackHandsOverTheConnection) {
  TestServer ts([](ResponseWriter& w, Request&) {
    auto c = w.Hijack();
    ASSERT_TRUE(c);
    EXPECT_TRUE(::fcntl(c->fd(), F_GETFD) & FD_CLOEXEC) << "accepted sockets must be close-on-exec";
    // "early" was sent right after the request header and already sits in the server's buffer, so
    // Hijack hands it over through buffered(). After the hijack, Write fails and the client sees
    // only the raw bytes.
    EXPECT_EQ(c->buffered(), "early");
    sendAll(c->fd(), "raw bytes");
    EXPECT_FALSE(w.Write("more"));
  });
  int fd = dialTcp(ts.port);
  sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\nearly");
  EXPECT_EQ(readToEnd(fd), "raw bytes");
  ::close(fd);
}

TEST(ServerTest, CloseEndsRunningHandlersIncludingHijackedOnes) {
  std::promise<void> started;
  std::promise<bool> ended;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    auto c = w.Hijack();
    started.set_value();
    ended.set_value(r.ctx()->WaitFor(kBound));
  });
  int fd = dialTcp(ts.port);
  sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(started.get_future().wait_for(kBound), std::future_status::ready);
  // Close must end the contexts of running handlers, even one that took its connection with
  // Hijack.
  ts.server.Close();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(kBound + 1s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  ::close(fd);
}

TEST(ListenerTest, AddressForms) {
  // Port 0 picks a free port for each form. The bad forms lack a port or have too many colons, and
  // each gives kInvalid.
  for (const char* addr : {"127.0.0.1:0", "localhost:0", ":0"}) {
    SCOPED_TRACE(addr);
    auto l = Listener::Tcp(addr);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_GT(l->port(), 0);
    EXPECT_TRUE(::fcntl(l->fd(), F_GETFD) & FD_CLOEXEC);
    int fd = dialTcp(l->port());  // IPv4 loopback reaches every form
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(Listener::Tcp("127.0.0.1:0")->address().starts_with("127.0.0.1:"));
  for (const char* bad : {"nocolon", "1.2.3.4:", "a:b:c"}) {
    auto l = Listener::Tcp(bad);
    ASSERT_FALSE(l) << bad;
    EXPECT_TRUE(l.error().Is(ErrorKind::kInvalid)) << bad;
  }
}

TEST(ServerTest, Http10KeepAliveOnRequest) {
  TestServer ts(hello());
  int fd = dialTcp(ts.port);
  // HTTP/1.0 stays open only when the request asks for keep-alive, and the reply echoes that; the
  // second 1.0 request omits it and ends with a close.
  sendAll(fd, "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  std::string first = readUntil(fd, "}\n");
  EXPECT_NE(first.find("Connection: keep-alive\r\n"), std::string::npos) << first;
  sendAll(fd, "GET /b HTTP/1.0\r\n\r\n");
  std::string second = readToEnd(fd);  // 1.0 without keep-alive: closed after
  EXPECT_TRUE(second.ends_with("{\"path\":\"/b\"}\n")) << second;
  ::close(fd);
}

TEST(ServerTest, HandlerContextEndsWhenHandlerReturns) {
  ContextPtr seen;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    seen = r.ctx();
    (void)w.Write("x");
  });
  int fd = dialTcp(ts.port);
  sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  readToEnd(fd);
  ::close(fd);
  ASSERT_TRUE(seen);
  // The shared context outlives the request. Once the reply has been read to the close, the
  // handler has returned, and its context reports Done.
  EXPECT_TRUE(seen->Done());
}

}  // namespace
}  // namespace quorl::http
