/*
 * Checks the gate from the outside. Settings runs newAuthGate over listen address, mode and proxy
 * list combinations. Table drives requests through GateFixture, for both modes, over the Unix
 * socket or TCP, with or without a cookie. Other tests cover the environment readers, the client
 * address behind proxies, TLS detection, the Secure cookie and the start-up log line. Tests that
 * change the process environment or the log sink put them back before they end.
 */
#include "auth/gate.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/test_support.h"
#include "base/log.h"

namespace quorl::auth {
namespace {

using testing::Call;
using testing::GateFixture;

TEST(AuthGate, Settings) {
  struct Case {
    std::string listen, mode, proxies;
    std::string err;  // "" when the gate builds
    bool off = false;
    std::vector<std::string> ranges;
  };
  // The listen address appears unquoted in the message, unlike the proxy and mode values, which
  // are quoted.
  const std::string noneErr =
      "QUORL_AUTH=none: anyone who can reach :3567 would be root on this host. Listen on "
      "loopback only (QUORL_LISTEN=127.0.0.1:3567), or name the proxy in front with "
      "QUORL_TRUSTED_PROXY (an address or a range); everything else is then refused";
  std::vector<Case> cases = {
      {":3567", "", "", "", false, {}},
      {":3567", "password", "", "", false, {}},
      {"127.0.0.1:3567", "none", "", "", true, {}},
      {"127.8.9.1:80", "none", "", "", true, {}},
      {"[::1]:3567", "none", "", "", true, {}},
      {"localhost:3567", "none", "", "", true, {}},
      {":3567", "none", "", noneErr, false, {}},
      {"0.0.0.0:3567", "none", "", "QUORL_AUTH=none: anyone who can reach 0.0.0.0:3567", false, {}},
      {":3567", "none", "10.88.0.5", "", true, {"10.88.0.5/32"}},
      {":3567", "", "10.88.0.5, 10.88.1.2/16", "", false, {"10.88.0.5/32", "10.88.0.0/16"}},
      {":3567",
       "",
       "::ffff:10.1.2.3,2001:db8::1/48, ,",
       "",
       false,
       {"10.1.2.3/32", "2001:db8::/48"}},
      {":3567", "", ",,", "", false, {}},
      {":3567", "", "10.88.0.300",
       "QUORL_TRUSTED_PROXY: \"10.88.0.300\" is not an address or a range (10.88.0.5, "
       "10.88.0.0/16)"},
      {":3567", "", "10.0.0.0/33", "QUORL_TRUSTED_PROXY: \"10.0.0.0/33\""},
      // Ranges wider than /8 (IPv4) or /32 (IPv6) would trust anyone.
      {":3567", "none", "0.0.0.0/0",
       "QUORL_TRUSTED_PROXY: \"0.0.0.0/0\" is too wide a range to trust"},
      {":3567", "", "10.88.0.5, ::/0", "QUORL_TRUSTED_PROXY: \"::/0\" is too wide"},
      {":3567", "", "10.0.0.0/7", "QUORL_TRUSTED_PROXY: \"10.0.0.0/7\" is too wide"},
      {":3567", "", "2001:db8::/31", "QUORL_TRUSTED_PROXY: \"2001:db8::/31\" is too wide"},
      {":3567", "", "10.0.0.0/8,2001:db8::/32", "", false, {"10.0.0.0/8", "2001:db8::/32"}},
      {":3567", "off", "", "QUORL_AUTH=\"off\": use password (the default) or none"},
      {":3567", "off", "bad", "QUORL_TRUSTED_PROXY: \"bad\""},  // proxies are parsed first
  };
  // All cases build their gate over the same temporary data root.
  testing::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen + " " + c.mode + " " + c.proxies);
    auto g = newAuthGate(tmp.str(), c.listen, c.mode, c.proxies);
    if (!c.err.empty()) {
      ASSERT_FALSE(g);
      EXPECT_TRUE(g.error().message().starts_with(c.err)) << g.error().message();
      continue;
    }
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ((*g)->off(), c.off);
    std::vector<std::string> ranges;
    for (const auto& p : (*g)->proxies()) ranges.push_back(p.String());
    EXPECT_EQ(ranges, c.ranges);
  }
}

// Both variables are left unset at the end, so later tests see the defaults.
TEST(AuthGate, ModeFromTheEnvironment) {
  ::setenv("QUORL_AUTH", "  NONE ", 1);
  EXPECT_EQ(authEnv(), "none");
  ::setenv("QUORL_AUTH", "Password", 1);
  EXPECT_EQ(authEnv(), "password");
  ::unsetenv("QUORL_AUTH");
  EXPECT_EQ(authEnv(), "");

  ::setenv("QUORL_STACKS_DIR", "/data/stacks", 1);
  EXPECT_EQ(passwdCommand(), "dovuva passwd --stacks-dir /data/stacks");
  ::setenv("QUORL_STACKS_DIR", "/var/db/quorl/stacks", 1);
  EXPECT_EQ(passwdCommand(), "dovuva passwd");
  ::unsetenv("QUORL_STACKS_DIR");
  EXPECT_EQ(passwdCommand(), "dovuva passwd");
}

// Path x mode x socket or TCP x cookie -> status (0 = passed to the router).
TEST(AuthGate, Table) {
  GateFixture password;
  password.account("admin", "pw");
  const std::string token = password.login("admin", "pw");
  GateFixture none("none", "10.88.0.0/16");

  struct Case {
    bool off;
    std::string method, path, remote;
    bool unixSocket, cookie;
    int status;  // 200 = reached the router
  };
  std::vector<Case> cases = {
      {false, "GET", "/", "192.0.2.1:1", false, false, 200},
      {false, "GET", "/assets/x.js", "192.0.2.1:1", false, false, 200},
      {false, "GET", "/healthz", "192.0.2.1:1", false, false, 200},
      {false, "GET", "/api/stacks", "192.0.2.1:1", false, false, 401},
      {false, "GET", "/api/stacks", "192.0.2.1:1", false, true, 200},
      {false, "GET", "/api/stacks", "@", true, false, 200},
      {false, "GET", "/catalog/catalog.json", "192.0.2.1:1", false, false, 401},
      {false, "GET", "/catalog/catalog.json", "192.0.2.1:1", false, true, 200},
      {false, "GET", "/api/auth/state", "192.0.2.1:1", false, false, 200},
      {false, "GET", "/api/auth/state/", "192.0.2.1:1", false, false, 401},
      {false, "POST", "/api/auth/logout", "192.0.2.1:1", false, false, 401},
      {false, "GET", "/api/nosuch", "127.0.0.1:1", false, false, 401},
      {true, "GET", "/", "192.0.2.1:1", false, false, 403},
      {true, "GET", "/api/stacks", "192.0.2.1:1", false, false, 403},
      {true, "GET", "/healthz", "192.0.2.1:1", false, false, 200},
      {true, "GET", "/api/stacks", "127.0.0.1:1", false, false, 200},
      {true, "GET", "/api/stacks", "[::1]:1", false, false, 200},
      {true, "GET", "/api/stacks", "[::ffff:127.0.0.1]:1", false, false, 200},
      {true, "GET", "/api/stacks", "10.88.3.4:1", false, false, 200},
      {true, "GET", "/api/stacks", "@", true, false, 200},
      {true, "GET", "/api/stacks", "garbage", false, false, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.off ? "none " : "password ") + c.method + " " + c.path + " from " + c.remote +
                 (c.cookie ? " with cookie" : ""));
    GateFixture& fx = c.off ? none : password;
    Call call{c.method, c.path, "", c.remote, c.cookie ? token : "", c.unixSocket};
    if (c.off) call.headers.push_back({"X-Forwarded-For", "127.0.0.1"});  // plays no part
    auto r = fx.send(call);
    EXPECT_EQ(r.status, c.status) << r.body;
    const bool api = c.path.starts_with("/api/");
    // no-store must be on every /api/ answer, rejections included, and absent on all others.
    EXPECT_EQ(r.headers.Get("Cache-Control"), api ? "no-store" : "");
    if (c.status == 401) {
      EXPECT_EQ(r.body, "{\"error\":\"sign in first\"}\n");
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    }
    if (c.status == 403) {
      EXPECT_EQ(r.body, "quorl's sign-in is off, so only the proxy in front of it may connect\n");
    }
  }
}

TEST(AuthGate, ClientAddressAndTLS) {
  GateFixture fx("", "10.88.0.0/16, 127.0.0.1");
  auto addrOf = [&](const std::string& remote, std::vector<std::string> xff) {
    auto r = http::MakeRequest("GET", "/");
    r.SetRemoteAddr(remote, false);
    for (const auto& line : xff) r.headers().Add("X-Forwarded-For", line);
    return fx.gate->clientAddr(r);
  };
  EXPECT_EQ(addrOf("192.0.2.1:5", {"1.2.3.4"}), "192.0.2.1") << "untrusted peer";
  EXPECT_EQ(addrOf("[::ffff:192.0.2.1]:5", {}), "192.0.2.1");
  EXPECT_EQ(addrOf("10.88.0.9:5", {}), "10.88.0.9");
  EXPECT_EQ(addrOf("10.88.0.9:5", {"1.2.3.4, 5.6.7.8"}), "5.6.7.8");
  EXPECT_EQ(addrOf("10.88.0.9:5", {"9.9.9.9", "1.2.3.4, bogus"}), "9.9.9.9");
  EXPECT_EQ(addrOf("10.88.0.9:5", {"bogus", "5.6.7.8, "}), "10.88.0.9");
  // The mapped forwarded address comes back as plain IPv4.
  EXPECT_EQ(addrOf("127.0.0.1:5", {"::ffff:8.8.8.8"}), "8.8.8.8");
  // "@" is not an address, so it is returned unchanged without reading the header.
  EXPECT_EQ(addrOf("@", {"1.2.3.4"}), "@");

  auto tls = [&](const std::string& remote, const std::string& proto) {
    auto r = http::MakeRequest("GET", "/");
    r.SetRemoteAddr(remote, false);
    if (!proto.empty()) r.headers().Set("X-Forwarded-Proto", proto);
    return fx.gate->overTLS(r);
  };
  // The proto value is compared without regard to case, so "HTTPS" counts.
  EXPECT_TRUE(tls("10.88.0.9:5", "HTTPS"));
  EXPECT_FALSE(tls("10.88.0.9:5", "http"));
  EXPECT_FALSE(tls("192.0.2.1:5", "https")) << "untrusted peers are not believed";
}

TEST(AuthGate, SecureCookieBehindATrustedProxy) {
  GateFixture fx("", "10.88.0.0/16");
  fx.account("admin", "pw");
  Call c{"POST", "/api/auth/login", R"({"user":"admin","password":"pw"})", "10.88.0.2:1"};
  c.headers = {{"X-Forwarded-Proto", "HTTPS"}, {"X-Forwarded-For", "203.0.113.5"}};
  auto r = fx.send(c);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string cookie = r.headers.Get("Set-Cookie");
  EXPECT_EQ(cookie, "quorl_session=" + r.token() +
                        "; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Strict");
  auto f = fx.gate->store().read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->sessions.begin()->second.addr, "203.0.113.5");

  auto plain = fx.post("/api/auth/login", {{"user", "admin"}, {"password", "pw"}});
  EXPECT_EQ(plain.headers.Get("Set-Cookie").find("Secure"), std::string::npos);
}

// Captures log lines through SetLogSink for three states: no account, an account, and mode none.
TEST(AuthGate, StartLog) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  {
    GateFixture fx;
    fx.gate->logAuthStart();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("auth: no account yet. Open the web UI and enter the setup code: on "
                            "this host, cat " +
                            fx.gate->store().setupCodePath() + " (or run `dovuva passwd"),
              std::string::npos)
        << lines[0];
    // The setup code is fetched only after the line was logged, to check that the line does not
    // contain it.
    auto code = fx.gate->store().ensureSetupCode();
    ASSERT_TRUE(code);
    EXPECT_EQ(lines[0].find(*code), std::string::npos) << "the code is never logged";
    lines.clear();
    fx.account("admin", "pw");
    fx.gate->logAuthStart();
    // Once an account exists, logAuthStart writes nothing.
    EXPECT_TRUE(lines.empty());
  }
  {
    GateFixture fx("none", "10.88.0.0/16,10.1.2.3");
    lines.clear();
    fx.gate->logAuthStart();
    ASSERT_EQ(lines.size(), 1u);
    // The check is anchored at the end of the line, including its trailing newline, and the ranges
    // are printed in list order.
    EXPECT_TRUE(
        lines[0].ends_with("auth: OFF (QUORL_AUTH=none): only loopback and [10.88.0.0/16 "
                           "10.1.2.3/32] may connect, with no sign-in\n"))
        << lines[0];
  }
  // Resets the sink, whose lambda holds a reference to lines, which goes away when the test
  // returns.
  SetLogSink({});
}

}  // namespace
}  // namespace quorl::auth
