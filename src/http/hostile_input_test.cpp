// Hostile input: seeded random bytes and mutated requests thrown at the
// request parser and the URL helpers. Nothing may crash, hang or leak (run
// under the sanitizer builds), and the server must keep answering.
#include <gtest/gtest.h>

#include <random>

#include "http/mux.h"
#include "http/request.h"
#include "http/response.h"
#include "http/test_support.h"
#include "http/url.h"

namespace quorl::http {
namespace {

using namespace testutil;

std::string randomBytes(std::mt19937& rng, std::size_t max) {
  std::uniform_int_distribution<std::size_t> len(0, max);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(len(rng), '\0');
  for (auto& c : s) c = static_cast<char>(byte(rng));
  return s;
}

// A valid request with a few bytes replaced, inserted or dropped.
std::string mutated(std::mt19937& rng) {
  std::string s =
      "POST /api/stacks/web?x=1&y=%20 HTTP/1.1\r\nHost: h\r\nCookie: a=b; c\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> edits(1, 6);
  for (int i = edits(rng); i > 0; --i) {
    std::uniform_int_distribution<std::size_t> pos(0, s.size() - 1);
    switch (byte(rng) % 3) {
      case 0:
        s[pos(rng)] = static_cast<char>(byte(rng));
        break;
      case 1:
        s.insert(pos(rng), 1, static_cast<char>(byte(rng)));
        break;
      default:
        s.erase(pos(rng), 1);
    }
  }
  return s;
}

TEST(HostileInputTest, ServerSurvivesGarbageRequests) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(1 << 16);
    (void)r.Cookies();
    (void)w.Write(r.path() + (body ? *body : ""));
  });
  std::mt19937 rng(20261212);
  for (int i = 0; i < 300; ++i) {
    std::string input = i % 2 ? randomBytes(rng, 600) : mutated(rng);
    int fd = dialTcp(ts.port);
    ASSERT_GE(fd, 0);
    sendAll(fd, input);
    ::shutdown(fd, SHUT_WR);  // nothing more comes: the server must finish or close
    (void)readToEnd(fd);
    ::close(fd);
  }
  int fd = dialTcp(ts.port);
  sendAll(fd, "GET /still-here HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(readToEnd(fd).ends_with("/still-here"));
  ::close(fd);
}

TEST(HostileInputTest, UrlHelpersTakeAnyBytes) {
  std::mt19937 rng(7);
  Mux mux;
  mux.Handle("/a/", [](ResponseWriter&, Request&) {});
  for (int i = 0; i < 5000; ++i) {
    std::string s = randomBytes(rng, 80);
    auto q = Query::Parse(s);
    for (const auto& [k, v] : q.Members()) EXPECT_TRUE(Query::Parse(q.Encode()).Has(k));
    (void)Unescape(s, true);
    std::string clean = CleanUrlPath(s);
    EXPECT_TRUE(clean.starts_with("/"));
    EXPECT_EQ(CleanUrlPath(clean), clean);
    Request r("GET", "/" + s);
    r.headers().Add("Cookie", s);
    (void)r.Cookies();
    (void)mux.Match(r.method(), r.path());
  }
}

}  // namespace
}  // namespace quorl::http
