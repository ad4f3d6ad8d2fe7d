/*
 * Drives the router, path cleaning, error replies, request parsing and body limits entirely in
 * memory. Each routing test registers patterns on a fresh Mux, builds a request with MakeRequest,
 * passes it to Serve with a ResponseRecorder, and then checks the recorded status, body or
 * Location header. Handlers made by named write their own label, so a 200 body shows which pattern
 * won. The specificity test writes the pattern followed by the path values instead. Death tests
 * confirm that duplicate or malformed patterns abort the process.
 */
#include "http/mux.h"

#include <gtest/gtest.h>

#include "http/error.h"
#include "http/testing.h"
#include "http/url.h"

namespace quorl::http {
namespace {

// The body of a 200 reply is exactly the string given here, which is the pattern itself in the
// first test. The Write status is dropped.
Handler named(std::string name) {
  return [name](ResponseWriter& w, Request&) { (void)w.Write(name); };
}

TEST(MuxTest, RoutesAsTheRouteTableExpects) {
  Mux mux;
  // A pattern ending in "/" is a subtree. The lone "/" catches every path that no longer pattern
  // matches, which is why no case below expects 404.
  for (const char* p : {"/api/networks", "/api/networks/probe", "/api/networks/", "/api/stacks",
                        "/api/stacks/reorder", "/api/stacks/", "/api/apps/install", "/api/apps/",
                        "/catalog/", "/"}) {
    mux.Handle(p, named(p));
  }
  struct Case {
    std::string target;
    int status;
    std::string body;      // for 200
    std::string location;  // for 301
  };
  // "/api/networks/lan0" is caught only by the subtree, since "/api/networks/probe" matches
  // exactly. "/api/apps" has no exact pattern, so it is redirected to "/api/apps/" with its query
  // kept. "/api/stacks/x/../y" is cleaned to "/api/stacks/y" before any matching.
  const Case cases[] = {
      {"/api/networks", 200, "/api/networks", ""},
      {"/api/networks/probe", 200, "/api/networks/probe", ""},
      {"/api/networks/lan0", 200, "/api/networks/", ""},
      {"/api/stacks", 200, "/api/stacks", ""},
      {"/api/stacks/reorder", 200, "/api/stacks/reorder", ""},
      {"/api/stacks/web/up", 200, "/api/stacks/", ""},
      {"/api/stacks/my%20app", 200, "/api/stacks/", ""},
      {"/api/apps/install", 200, "/api/apps/install", ""},
      {"/api/apps/other", 200, "/api/apps/", ""},
      {"/api/apps", 301, "", "/api/apps/"},
      {"/api/apps?q=1&q=2", 301, "", "/api/apps/?q=1&q=2"},
      {"/api//stacks", 301, "", "/api/stacks"},
      {"/api/stacks/x/../y?a=b", 301, "", "/api/stacks/y?a=b"},
      {"/api/./stacks/", 301, "", "/api/stacks/"},
      {"/catalog/catalog.json", 200, "/catalog/", ""},
      {"/anything/else", 200, "/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = MakeRequest("GET", c.target);
    ResponseRecorder w;
    mux.Serve(w, r);
    EXPECT_EQ(w.code(), c.status);
    // The cases hold only 200 and 301, so the other branch is always a redirect.
    if (c.status == 200) {
      EXPECT_EQ(w.body(), c.body);
    } else {
      EXPECT_EQ(w.sentHeaders().Get("Location"), c.location);
    }
  }
}

TEST(MuxTest, NothingMatchesIs404PlainText) {
  Mux mux;
  mux.Handle("/api/about", named("about"));
  mux.Handle("/api/names/", named("names"));
  // Each target misses: "/api/abouts" is not the exact "/api/about", and "/api/nam" is not the
  // subtree root "/api/names". Neither "/" nor "/other/" has a pattern, because no root catch-all
  // is registered here.
  for (const char* target : {"/", "/api/abouts", "/api/nam", "/other/"}) {
    SCOPED_TRACE(target);
    auto r = MakeRequest("POST", target);
    ResponseRecorder w;
    mux.Serve(w, r);
    EXPECT_EQ(w.code(), 404);
    EXPECT_EQ(w.body(), "404 page not found\n");
    EXPECT_EQ(w.sentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sentHeaders().Get("X-Content-Type-Options"), "nosniff");
  }
}

// Registered alone, the subtree would answer the bare path with a 301. The exact pattern answers
// it with 200 instead.
TEST(MuxTest, ExactPatternWinsOverSubtreeRedirect) {
  Mux mux;
  mux.Handle("/api/catalogs", named("list"));
  mux.Handle("/api/catalogs/", named("one"));
  auto r = MakeRequest("GET", "/api/catalogs");
  ResponseRecorder w;
  mux.Serve(w, r);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "list");
}

TEST(MuxTest, MethodsNamedSegmentsAndSpecificity) {
  Mux mux;
  for (const char* p :
       {"GET /api/stacks/{name}", "DELETE /api/stacks/{name}", "GET /api/stacks/{name}/logs",
        "POST /api/stacks/{name}/up", "POST /api/stacks/{name}/{action}", "/api/stacks/reorder",
        "/api/stacks/", "GET /api/items/{id}/", "/api/items/", "PUT /api/only"}) {
    // The body is the pattern, then "|", then the values of name, action and id run together. A
    // missing value adds "", so "webdown" means name "web" and action "down".
    mux.Handle(p, [p](ResponseWriter& w, Request& r) {
      (void)w.Write(std::string(p) + "|" + r.PathValue("name") + r.PathValue("action") +
                    r.PathValue("id"));
    });
  }
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // prefix of the body
  };
  // PUT "/api/stacks/web" falls to the method-less subtree instead of a 405, because a path match
  // without a method still serves. GET "/api/only" matches only the PUT pattern and gets 405. The
  // same happens for "put", because methods are compared exactly.
  const Case cases[] = {
      {"GET", "/api/stacks/web", 200, "GET /api/stacks/{name}|web"},
      {"DELETE", "/api/stacks/web", 200, "DELETE /api/stacks/{name}|web"},
      {"PUT", "/api/stacks/web", 200, "/api/stacks/|"},  // falls back to the subtree
      {"GET", "/api/stacks/my%20app/logs", 200, "GET /api/stacks/{name}/logs|my app"},
      {"POST", "/api/stacks/web/up", 200, "POST /api/stacks/{name}/up|web"},
      {"POST", "/api/stacks/web/down", 200, "POST /api/stacks/{name}/{action}|webdown"},
      {"GET", "/api/stacks/web/up", 200, "/api/stacks/|"},
      {"GET", "/api/stacks/web/", 200, "/api/stacks/|"},  // no empty segment value
      {"GET", "/api/stacks/a/b/c", 200, "/api/stacks/|"},
      {"GET", "/api/stacks/reorder", 200, "/api/stacks/reorder|"},  // a literal wins
      {"GET", "/api/items/7/x", 200, "GET /api/items/{id}/|7"},     // longer subtree
      {"POST", "/api/items/7/x", 200, "/api/items/|"},
      {"PUT", "/api/only", 200, "PUT /api/only|"},
      {"GET", "/api/only", 405, "method not allowed\n"},
      {"put", "/api/only", 405, "method not allowed\n"},  // methods compare exactly
      {"GET", "/api/onl", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = MakeRequest(c.method, c.target);
    ResponseRecorder w;
    mux.Serve(w, r);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_TRUE(w.body().starts_with(c.body)) << w.body();
  }
  // Match returns the pattern as registered. For GET "/api/only" it returns "" even though a PUT
  // pattern covers the path, so Match does not tell a 405 from a 404.
  EXPECT_EQ(mux.Match("POST", "/api/stacks/web/up"), "POST /api/stacks/{name}/up");
  EXPECT_EQ(mux.Match("GET", "/api/only"), "");
}

// The method is POST, not GET, yet the redirect still happens. The path lacks only the final "/"
// of the subtree root with the {id} element, and "?x=1" is carried over.
TEST(MuxTest, SubtreeRedirectWithNamedSegments) {
  Mux mux;
  mux.Handle("GET /api/items/{id}/", named("tree"));
  auto r = MakeRequest("POST", "/api/items/7?x=1");
  ResponseRecorder w;
  mux.Serve(w, r);
  EXPECT_EQ(w.code(), 301);
  EXPECT_EQ(w.sentHeaders().Get("Location"), "/api/items/7/?x=1");
}

TEST(MuxTest, ConflictingPatternsAbort) {
  // Both second patterns clash with "GET /a/{x}": a wildcard's name does not make it a different
  // pattern.
  for (const char* second : {"GET /a/{y}", "GET /a/{x}"}) {
    EXPECT_DEATH(
        {
          Mux mux;
          mux.Handle("GET /a/{x}", named("x"));
          mux.Handle(second, named("y"));
        },
        "multiple registrations");
  }
  // "a" and "GET a" lack the leading "/", and " /a" has a leading space. "/a/{}" has an empty
  // name, "/a/x{y}" has a brace that is not the whole element, and "/a/{y" is never closed.
  for (const char* bad : {"a", "GET a", " /a", "/a/{}", "/a/x{y}", "/a/{y"}) {
    EXPECT_DEATH(
        {
          Mux mux;
          mux.Handle(bad, named("x"));
        },
        "invalid pattern")
        << bad;
  }
}

TEST(MuxTest, CleanUrlPath) {
  // "a" gains a leading "/". A ".." at the root stays at "/", so "/a/../.." gives "/". A final "/"
  // is kept only when the input had one.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/a/../..", "/"},
      {"/a/b/../c/", "/a/c/"},
      {"/..", "/"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanUrlPath(in), want) << in;
}

// The stale Content-Length of 999 set before the call must not reach the reply. The message gains
// a trailing newline.
TEST(ErrorReplyTest, PlainTextWithNewlineAndNoStaleLength) {
  ResponseRecorder w;
  w.headers().Set("Content-Length", "999");
  Error(w, "Stack not found", 404);
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), "Stack not found\n");
  EXPECT_FALSE(w.sentHeaders().Has("Content-Length"));
  EXPECT_EQ(w.sentHeaders().Get("X-Content-Type-Options"), "nosniff");
}

// The path is percent-decoded while rawPath keeps "%20". Repeated "stack" keeps both values in
// order, and "flag" with no "=" still counts as present. "%41+b" decodes to "A b", while "%zz"
// does not decode and its key is dropped.
TEST(RequestTest, QueryCookiesAndHeaders) {
  auto r = MakeRequest("GET", "/api/x%20y?stack=a&stack=b&flag&e=%41+b&bad=%zz");
  EXPECT_EQ(r.path(), "/api/x y");
  EXPECT_EQ(r.rawPath(), "/api/x%20y");
  EXPECT_EQ(r.query().Values("stack"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(r.query().Has("flag"));
  EXPECT_EQ(r.query().Get("e"), "A b");
  EXPECT_FALSE(r.query().Has("bad"));
  // Cookie lines are found whatever the case of the header name, and both lines are read. The
  // quotes around "dark" are removed.
  r.headers().Add("cookie", "quorl_session=abc; theme=\"dark\"");
  r.headers().Add("Cookie", "other=1");
  EXPECT_EQ(r.Cookie("quorl_session"), "abc");
  EXPECT_EQ(r.Cookie("theme"), "dark");
  EXPECT_EQ(r.Cookie("other"), "1");
  EXPECT_FALSE(r.Cookie("none"));
  r.headers().Add("X-Forwarded-For", "1.1.1.1");
  r.headers().Add("x-forwarded-for", "2.2.2.2");
  EXPECT_EQ(r.headers().Values("X-FORWARDED-FOR"),
            (std::vector<std::string>{"1.1.1.1", "2.2.2.2"}));
}

// A 100-byte body read with a limit of 99 fails with kTooLarge instead of returning 99 bytes. A
// cap of exactly 100 lets all 100 bytes through. With 101 bytes under a cap of 100, the read fails
// even with a 1 MiB ReadBody limit, so the lower of the two limits wins.
TEST(RequestTest, BodyLimitFailsInsteadOfCutting) {
  auto r = MakeRequest("POST", "/", std::string(100, 'x'));
  EXPECT_EQ(r.contentLength(), 100);
  auto small = MakeRequest("POST", "/", std::string(100, 'x'));
  auto b = small.ReadBody(99);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(ErrorKind::kTooLarge));
  r.LimitBody(100);
  auto all = r.ReadBody(1000);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 100u);
  auto capped = MakeRequest("POST", "/", std::string(101, 'x'));
  capped.LimitBody(100);
  auto c = capped.ReadBody(1 << 20);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrorKind::kTooLarge));
}

}  // namespace
}  // namespace quorl::http
