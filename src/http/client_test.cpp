// Designated initializers leave the other members at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "http/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "hostexec/runner.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"
#include "http/test_support.h"
#include "http/websocket.h"

namespace quorl::http {
namespace {

using namespace std::chrono_literals;
using namespace testutil;

// Upper bound on every wait in the handlers and tests, so a client that never finishes makes a
// test fail instead of hanging it.
constexpr auto kBound = std::chrono::seconds(10);

// Routes of the test server:
//   /echo      method, content type and body
//   /hang      waits until the client goes away
//   /drip      one chunk, then waits until the client goes away
//   /big       2000 bytes, streamed without a length
//   /sized     2000 bytes with a Content-Length
//   /r/N       redirects N times, then "arrived"
//   /see-other 303 to /echo
//   /peer      the client's address and port
struct Fixture {
  // Each test sets this at most once, since a promise can be set only once; /stream waits on the
  // shared future before it writes its second piece.
  std::promise<void> clientGotFirst;
  std::shared_future<void> gotFirst = clientGotFirst.get_future().share();
  // Gets the result of the /drip handler's WaitFor, so a Fixture can serve /drip only once.
  std::promise<bool> dripEnded;

  Handler handler() {
    // The handler captures this, so the Fixture must outlive the server; each test declares f
    // before ts, so f is destroyed after the server.
    return [this](ResponseWriter& w, Request& r) {
      const std::string& p = r.path();
      if (p == "/echo") {
        // The body is capped at 1 << 20 bytes and shown as "?" if it cannot be read. A bare GET
        // therefore answers "GET [] ", which is 7 bytes.
        auto body = r.ReadBody(1 << 20);
        (void)w.Write(r.method() + " [" + r.headers().Get("Content-Type") + "] " +
                      body.value_or("?") + (r.viaUnixSocket() ? " unix" : ""));
      } else if (p == "/hang") {
        // The result is ignored; the handler only has to keep the request open.
        r.ctx()->WaitFor(kBound);
      } else if (p == "/drip") {
        (void)w.Write("drop");
        (void)w.Flush();
        // True means the request's context ended before kBound, which is what
        // DroppingAnOpenResponseEndsTheTransfer expects.
        dripEnded.set_value(r.ctx()->WaitFor(kBound));
      } else if (p == "/big") {
        (void)w.Write(std::string(1000, 'a'));
        (void)w.Flush();
        (void)w.Write(std::string(1000, 'b'));
      } else if (p == "/sized") {
        // Because the length is known up front, the client's header check refuses this body before
        // any of it arrives. /big sends no length, so it is refused only while the body is being
        // counted.
        w.headers().Set("Content-Length", "2000");
        (void)w.Write(std::string(2000, 'c'));
      } else if (p == "/stream") {
        (void)w.Write("first");
        (void)w.Flush();
        // If the test never signals, the handler stops here and "second" is never written.
        if (gotFirst.wait_for(kBound) != std::future_status::ready) return;
        (void)w.Write("second");
      } else if (p.starts_with("/r/")) {
        // For "/r/3" n is 3, so the chain is /r/3, /r/2, /r/1, /arrived: three redirects.
        int n = std::stoi(p.substr(3));
        std::string next = n > 1 ? "/r/" + std::to_string(n - 1) : "/arrived";
        // The Location is relative; the client resolves it against the URL that answered.
        w.headers().Set("Location", next);
        w.WriteHeader(302);
      } else if (p == "/arrived") {
        (void)w.Write("arrived " + r.method());
      } else if (p == "/peer") {
        (void)w.Write(r.remoteAddr());
      } else if (p == "/see-other") {
        // The client turns the POST into a GET after a 303, drops the body and Content-Type, and
        // sends it to /echo.
        w.headers().Set("Location", "/echo");
        w.WriteHeader(303);
      } else {
        NotFound(w);
      }
    };
  }
};

TEST(ClientTest, GetAndPost) {
  Fixture f;
  TestServer ts(f.handler());
  Client c;
  // The other fields keep their defaults, so the method is GET.
  auto get = c.Do({.url = ts.base() + "/echo"});
  ASSERT_TRUE(get) << get.error().message();
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "GET [] ");
  // The header is stored as Content-Length, so this lookup relies on header names matching
  // regardless of case.
  EXPECT_EQ(get->headers.Get("content-length"), "7");

  ClientRequest post{.method = "POST", .url = ts.base() + "/echo", .body = "{\"a\":1}"};
  post.headers.Set("Content-Type", "application/json");
  auto res = c.Do(post);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "POST [application/json] {\"a\":1}");

  // curl's form content type is never added on its own.
  auto bare = c.Do({.method = "PUT", .url = ts.base() + "/echo", .body = "x"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->body, "PUT [] x");

  // A 404 is still a response, not an error.
  auto missing = c.Do({.url = ts.base() + "/nothing"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
}

TEST(ClientTest, TimeLimitEndsTheRequest) {
  Fixture f;
  TestServer ts(f.handler());
  // The 100 ms becomes curl's CURLOPT_TIMEOUT_MS, and CURLE_OPERATION_TIMEDOUT maps to
  // kDeadlineExceeded.
  Client c({.timeout = 100ms});
  auto res = c.Do({.url = ts.base() + "/hang"});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::kDeadlineExceeded)) << res.error().message();
}

TEST(ClientTest, ContextCancelsTheRequest) {
  Fixture f;
  TestServer ts(f.handler());
  Client c;
  auto ctx = Context::WithCancel(Context::Background());
  // The cancel may come before or during Do. Either way the poll loop sees Done() and fails with
  // the context's error.
  std::thread canceller([&] { ctx->Cancel(); });
  auto res = c.Do({.url = ts.base() + "/hang", .ctx = ctx});
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::kCanceled)) << res.error().message();
}

TEST(ClientTest, SizeLimitFailsInsteadOfTruncating) {
  Fixture f;
  TestServer ts(f.handler());
  // /big arrives as 1000 + 1000 bytes, so the count reaches 2000 > 1500 in the body callback.
  // /sized fails on its Content-Length of 2000.
  Client c({.maxResponseBytes = 1500});
  for (const char* path : {"/big", "/sized"}) {
    SCOPED_TRACE(path);
    auto res = c.Do({.url = ts.base() + path});
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(ErrorKind::kTooLarge)) << res.error().message();
  }
  // 2000 is not greater than 2000, so the same body passes here.
  Client roomy({.maxResponseBytes = 2000});
  auto ok = roomy.Do({.url = ts.base() + "/big"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body.size(), 2000u);
}

TEST(ClientTest, UnixSocketTransport) {
  TempDir dir;
  std::string path = (dir.path / "api.sock").string();
  Fixture f;
  TestServer ts(f.handler(), {}, path);
  Client c({.unixSocket = path});
  // The host "d" goes only into the Host header. The echo shows two spaces because the body is
  // empty before " unix".
  auto res = c.Do({.url = "http://d/echo"});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "GET []  unix");
}

TEST(ClientTest, KeepAliveReusesOneConnectionAcrossThreads) {
  Fixture f;
  TestServer ts(f.handler());
  // Without keepAlive every request forbids reuse, so there are four peers. With it, each request
  // borrows the pooled multi handle and its connection, so there is one peer.
  for (bool keep : {false, true}) {
    Client c({.keepAlive = keep});
    std::vector<std::string> peers;
    for (int i = 0; i < 3; ++i) {
      // Each request from a thread of its own, one after another.
      auto res = std::async(std::launch::async, [&] { return c.Do({.url = ts.base() + "/peer"}); })
                     .get();
      ASSERT_TRUE(res) << res.error().message();
      peers.push_back(res->body);
    }
    // A copy of the client shares its idle connections.
    Client copy = c;
    auto res = copy.Do({.url = ts.base() + "/peer"});
    ASSERT_TRUE(res);
    peers.push_back(res->body);
    std::set<std::string> distinct(peers.begin(), peers.end());
    EXPECT_EQ(distinct.size(), keep ? 1u : 4u) << "keepAlive " << keep;
  }

  // Many threads at once: every request answered, over no more connections
  // than requests ran at the same time.
  Client c({.keepAlive = true});
  std::mutex mu;
  std::set<std::string> peers;
  std::vector<std::thread> threads;
  // Six threads make 20 requests each, so at most six run at once, and each borrowed multi handle
  // holds the connection it reuses.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto res = c.Do({.url = ts.base() + "/peer"});
        // A failing ASSERT here returns only from this thread's lambda.
        ASSERT_TRUE(res) << res.error().message();
        std::lock_guard lock(mu);
        peers.insert(res->body);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peers.size(), 6u);
}

TEST(ClientTest, StreamDeliversChunksAsTheyArrive) {
  Fixture f;
  TestServer ts(f.handler());
  Client c;
  std::string got;
  int heads = 0;
  auto res = c.Stream(
      {.url = ts.base() + "/stream"},
      [&](const ClientResponse& head) {
        ++heads;
        EXPECT_EQ(head.status, 200);
        return Ok();
      },
      [&](std::string_view d) {
        // The handler waits for this before it writes the rest.
        if (got.empty()) f.clientGotFirst.set_value();
        got.append(d);
        return Ok();
      });
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(got, "firstsecond");
  // With an onData callback the body goes to the callback and is not kept in the response.
  EXPECT_EQ(res->body, "");
}

TEST(ClientTest, OpenReadsTheBodyAsAReader) {
  Fixture f;
  TestServer ts(f.handler());
  Client c;
  auto res = c.Open({.url = ts.base() + "/stream"});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status(), 200);
  char buf[64];
  // Only "first" can have been written yet, because the handler is still waiting for the signal.
  auto n = res->body().Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "first");
  f.clientGotFirst.set_value();
  // ReadAll ends when the transfer thread closes the writer after "second".
  auto rest = ReadAll(res->body());
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "second");
}

TEST(ClientTest, DroppingAnOpenResponseEndsTheTransfer) {
  Fixture f;
  TestServer ts(f.handler());
  Client c;
  {
    // Leaving this block destroys the response: its Impl closes the reader, cancels the context
    // and joins the transfer thread.
    auto res = c.Open({.url = ts.base() + "/drip"});
    ASSERT_TRUE(res);
    char buf[16];
    ASSERT_TRUE(res->body().Read(buf));
  }
  // The server sees the client go away.
  auto ended = f.dripEnded.get_future();
  ASSERT_EQ(ended.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(ended.get());
}

TEST(ClientTest, RedirectsFollowedWithinTheLimit) {
  Fixture f;
  TestServer ts(f.handler());
  Client c;
  // Three redirects is within the default limit of 10.
  auto res = c.Do({.url = ts.base() + "/r/3"});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "arrived GET");
  EXPECT_EQ(res->url, ts.base() + "/arrived");

  // The third redirect has count 3, which is greater than 2, so the policy fails the request with
  // this message.
  Client strict({.redirects = LimitRedirects(2)});
  auto over = strict.Do({.url = ts.base() + "/r/3"});
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message().find("stopped after 2 redirects"), std::string::npos);

  // The policy returns false, so the 302 itself comes back with its Location.
  Client none({.redirects = NoRedirects()});
  auto first = none.Do({.url = ts.base() + "/r/1"});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->headers.Get("Location"), "/arrived");

  // 303 after a POST continues as a GET without the body.
  auto seeOther = c.Do({.method = "POST", .url = ts.base() + "/see-other", .body = "data"});
  ASSERT_TRUE(seeOther);
  EXPECT_EQ(seeOther->body, "GET [] ");
}

TEST(ClientTest, RedirectPolicyRefusesHttpsToHttp) {
  // refuseDowngrade defaults to true; the policy is called directly, without a server.
  auto policy = LimitRedirects(10);
  auto down = policy(
      {.from = "https://cat.example/a", .to = "http://cat.example/b", .status = 302, .count = 1});
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Is(ErrorKind::kPermission));
  auto up = policy(
      {.from = "http://cat.example/a", .to = "https://cat.example/b", .status = 302, .count = 1});
  ASSERT_TRUE(up);
  EXPECT_TRUE(*up);
  EXPECT_TRUE(*LimitRedirects(10, false)(
      {.from = "https://cat.example/a", .to = "http://cat.example/b", .status = 302, .count = 1}));
}

// The descriptors a child started through the runner holds, as it lists
// them itself.
std::string childDescriptors() {
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto out = hostexec::Default().Output(
      ctx, "/bin/sh", {"-c", "for f in /proc/$$/fd/*; do echo ${f##*/}; done"});
  return out.ok() ? out.data : "failed: " + out.status.error().message();
}

TEST(ClientTest, NoDescriptorLeaksIntoChildren) {
  // While a server connection, a client transfer (with the multi handle's
  // wake-up pair, which libcurl makes inheritable) and a WebSocket are all
  // open, a child gets exactly the descriptors it got before any of them.
  std::string before = childDescriptors();
  std::promise<std::string> seen;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.path() == "/ws") {
      auto ws = Upgrade(w, r);
      if (ws) (void)(*ws)->Read();
      return;
    }
    // Taken inside the handler while the client's transfer and the WebSocket are both open.
    seen.set_value(childDescriptors());
    (void)w.Write("ok");
  });
  auto ws = Dial("ws://127.0.0.1:" + std::to_string(ts.port) + "/ws");
  ASSERT_TRUE(ws);
  Client c;
  auto res = c.Do({.url = ts.base() + "/"});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(seen.get_future().get(), before);
  (void)(*ws)->Close(kCloseNormal, "");
}

TEST(ClientTest, ConnectionRefusedIsUnavailable) {
  int port;
  {
    // Port 0 gets a free port, and the listener is closed when the block ends, so the connect is
    // refused.
    auto l = Listener::Tcp("127.0.0.1:0");
    port = l->port();
  }
  Client c;
  auto res = c.Do({.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(res);
  // A refused connection is a curl error other than a timeout, so it maps to kUnavailable.
  EXPECT_TRUE(res.error().Is(ErrorKind::kUnavailable)) << res.error().message();
}

}  // namespace
}  // namespace quorl::http
