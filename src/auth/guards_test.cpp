/*
 * Table-driven tests of the guards, covering HostAllow's name set and matching, guardHost's 421
 * refusal and its health-check exemption, and guardMutations' status for each method, size, origin
 * and content type. They also cover guardMutations' body cap on an undeclared length and
 * guardUpgrades' origin test. Each case builds a request with http::MakeRequest, runs the wrapped
 * handler against a ResponseRecorder and checks the status, and for refusals the body. A wrapped
 * handler that answers 204, or 101 for upgrades, shows that the guard let the request through.
 */
#include "auth/guards.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "http/request.h"
#include "http/testing.h"

namespace quorl::auth {
namespace {

TEST(HostAllow, BuildsTheNameSet) {
  // The host name has mixed case and a trailing dot. resolv.conf holds a comment line, a two-value
  // search line, a domain line and a bare "search", and the extra list holds spaces and an empty
  // piece. All of it must reduce to the nine lowered names below.
  HostAllow a("Nas.Example.org.", "# comment\nsearch lan corp.example\ndomain home.arpa\nsearch\n",
              " proxy.example.net , ,EXTRA.");
  std::set<std::string> want = {"localhost",     "nas.example.org",   "nas",
                                "nas.local",     "nas.lan",           "nas.corp.example",
                                "nas.home.arpa", "proxy.example.net", "extra"};
  EXPECT_EQ(a.names(), want);
  EXPECT_FALSE(a.allows("example.org")) << "the host's own domain is not added alone";
}

TEST(HostAllow, Allows) {
  HostAllow a("nas.example.org", "", "");
  struct Case {
    std::string host;
    bool ok;
  };
  // "::1" passes only because splitHostPort rejects it and the whole value is then an IP literal.
  // ":3567" leaves an empty host. "nas.example.org.evil" shows that names are matched whole, never
  // by prefix.
  std::vector<Case> cases = {
      {"LOCALHOST:3567", true},
      {"127.0.0.1:3567", true},
      {"[::1]:3567", true},
      {"[::1]", true},
      {"::1", true},
      {"app.localhost", true},
      {"a.b.LOCALHOST:80", true},
      {"nas.example.org.", true},
      {"NAS:3567", true},
      {"nas.local", true},
      {"10.1.2.3", true},
      {"", false},
      {":3567", false},
      {"evil.example", false},
      {"localhost.evil.example", false},
      {"nas.example.org.evil", false},
  };
  for (const auto& c : cases) EXPECT_EQ(a.allows(c.host), c.ok) << c.host;
}

TEST(GuardHost, RefusesOtherNamesButNotHealth) {
  // Only "nas" and its variants are allowed here, besides localhost names and IP literals.
  auto allow = std::make_shared<const HostAllow>("nas", "", "");
  auto h = guardHost(allow, [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  struct Case {
    std::string target, host;
    int status;
    std::string body;
  };
  // Bodies are checked as prefixes, so an empty expected body accepts anything. The empty Host
  // case shows that the message still names an empty quoted host.
  std::vector<Case> cases = {
      {"/", "nas:3567", 204, ""},
      {"/healthz", "evil.example", 204, ""},
      {"/healthz/", "evil.example", 421, ""},
      {"/api/about", "evil.example:3567", 421,
       "quorl does not answer to \"evil.example\". If that is your name for this host, start "
       "quorld with --allowed-hosts evil.example (rc.conf: dovuva_flags=\"--allowed-hosts "
       "evil.example\").\n"},
      {"/", "", 421, "quorl does not answer to \"\". If"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.host);
    auto r = http::MakeRequest("GET", c.target);
    r.SetHost(c.host);
    http::ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_TRUE(w.body().starts_with(c.body)) << w.body();
    // Refusals must carry a plain-text type and nosniff, whatever their text.
    if (c.status == 421) {
      EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(GuardMutations, Table) {
  bool reached = false;
  auto h = guardMutations([&](http::ResponseWriter& w, http::Request&) {
    reached = true;
    w.WriteHeader(204);
  });
  struct Case {
    std::string name, method;
    std::int64_t length;  // declared; http::kUnknownLength for chunked
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::pair<std::string, std::string> json = {"Content-Type", "application/json"};
  // The matching Origin and Referer cases rely on the request built by MakeRequest having Host
  // example.com. 8388608 equals kMaxMutationBody (8 << 20), so the limit itself is allowed.
  // "same-site is refused" fails at Sec-Fetch-Site even though its Origin would match.
  std::vector<Case> cases = {
      {"GET passes whatever it carries", "GET", 10, {{"Origin", "http://evil.example"}}, 204},
      {"lower-case method is not guarded", "post", 10, {{"Content-Type", "text/plain"}}, 204},
      {"POST without origin headers", "POST", 2, {json}, 204},
      {"8 MiB exactly", "PUT", 8388608, {json}, 204},
      {"one byte more", "PUT", 8388609, {json}, 413},
      {"too large before cross-origin", "POST", 8388609, {{"Origin", "http://evil"}}, 413},
      {"same-site is refused",
       "POST",
       2,
       {json, {"Sec-Fetch-Site", "same-site"}, {"Origin", "http://example.com"}},
       403},
      {"same-origin", "DELETE", 0, {{"Sec-Fetch-Site", "same-origin"}}, 204},
      {"typed URL", "PATCH", 0, {{"Sec-Fetch-Site", "none"}}, 204},
      {"cross-site", "POST", 0, {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"matching Origin", "POST", 2, {json, {"Origin", "http://EXAMPLE.com"}}, 204},
      {"Origin on another port", "POST", 2, {json, {"Origin", "http://example.com:8080"}}, 403},
      {"Origin null", "POST", 2, {json, {"Origin", "null"}}, 403},
      {"Origin without host", "POST", 2, {json, {"Origin", "example.com"}}, 403},
      {"Origin wins over Referer",
       "POST",
       2,
       {json, {"Origin", "http://evil"}, {"Referer", "http://example.com/x"}},
       403},
      {"matching Referer", "POST", 2, {json, {"Referer", "https://example.com/stacks?a=1"}}, 204},
      {"foreign Referer", "POST", 2, {json, {"Referer", "https://evil.example/"}}, 403},
      {"no body, no content type", "POST", 0, {}, 204},
      {"chunked plain text", "POST", http::kUnknownLength, {{"Content-Type", "text/plain"}}, 415},
      {"no content type", "POST", 5, {}, 415},
      {"JSON with charset", "POST", 5, {{"Content-Type", "application/json; charset=utf-8"}}, 204},
      {"JSON in capitals", "POST", 5, {{"Content-Type", "APPLICATION/JSON"}}, 204},
      {"WebSocket upgrade from a foreign page",
       "GET",
       0,
       {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Origin", "http://evil.example"}},
       403},
      {"WebSocket upgrade from this page",
       "GET",
       0,
       {{"Upgrade", "WebSocket"}, {"Origin", "http://example.com"}},
       204},
      {"WebSocket upgrade from a command-line client", "GET", 0, {{"Upgrade", "websocket"}}, 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http::MakeRequest(c.method, "/api/stacks/x/exec");
    // The reader is empty whatever length is declared, so these cases exercise only the declared
    // length and the headers, never a real read.
    r.SetBody(std::make_unique<StringReader>(""), c.length);
    for (const auto& [k, v] : c.headers) r.headers().Set(k, v);
    http::ResponseRecorder w;
    // Reset for each case, so the check below ties reaching the handler to status 204 exactly.
    reached = false;
    h(w, r);
    EXPECT_EQ(w.code(), c.status) << w.body();
    EXPECT_EQ(reached, c.status == 204);
    const std::map<int, std::string> texts = {{413, "request body too large\n"},
                                              {403, "cross-origin request refused\n"},
                                              {415, "Content-Type must be application/json\n"}};
    if (texts.contains(c.status)) {
      EXPECT_EQ(w.body(), texts.at(c.status));
    }
  }
}

TEST(GuardMutations, CapsAnUndeclaredBody) {
  std::string got;
  auto h = guardMutations([&](http::ResponseWriter& w, http::Request& r) {
    // Asking for an unlimited read shows that the limit comes from the guard's LimitBody and not
    // from the handler. The body is one byte over kMaxMutationBody and declares no length.
    auto body = r.ReadBody(SIZE_MAX);
    got = body ? "read" : body.error().Is(ErrorKind::kTooLarge) ? "too large" : "other";
    w.WriteHeader(204);
  });
  auto r = http::MakeRequest("POST", "/api/x");
  r.SetBody(std::make_unique<StringReader>(std::string(kMaxMutationBody + 1, 'x')),
            http::kUnknownLength);
  r.headers().Set("Content-Type", "application/json");
  http::ResponseRecorder w;
  h(w, r);
  EXPECT_EQ(got, "too large");
}

// A foreign page must not open a terminal over the WebSocket, on any path.
TEST(GuardUpgrades, ForeignOriginIsRefused) {
  // The wrapped handler answers 101, so any other status comes from the guard.
  auto h = guardUpgrades([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(101); });
  for (const auto& [origin, status] : std::vector<std::pair<std::string, int>>{
           {"http://evil.example", 403}, {"http://example.com", 101}, {"null", 403}}) {
    auto r = http::MakeRequest("GET", "/api/stacks/web/exec?service=db");
    r.headers().Set("Upgrade", "websocket");
    r.headers().Set("Origin", origin);
    http::ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.code(), status) << origin;
  }
  // There is no Upgrade header, so even a foreign Origin is let through.
  auto plain = http::MakeRequest("GET", "/");
  plain.headers().Set("Origin", "http://evil.example");
  http::ResponseRecorder w;
  h(w, plain);
  EXPECT_EQ(w.code(), 101) << "requests that are not upgrades pass";
}

}  // namespace
}  // namespace quorl::auth
