/*
 * Tests of the sign-in routes through GateFixture, which sends calls to a gate and exposes its
 * test clock and account store under fx.root. AuthRoutes captures every log line into log, so
 * tests can check what was logged as well as each reply. The cases cover first-account setup with
 * the setup code, sign-in and sign-out, listing and ending sessions, password change, malformed
 * bodies, failed writes, an unreadable account file and per-address slowing of wrong tries.
 * SessionStreams checks that long-running handlers learn through their request context when their
 * session ends, whichever route or process ended it.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <future>

#include "auth/gate.h"
#include "auth/test_support.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"

namespace quorl::auth {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Call;
using testing::GateFixture;

// Routes log output into log for each test.
class AuthRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this, so TearDown must clear it before the fixture is destroyed, or later
    // log lines would write to a dead member.
    SetLogSink([this](std::string_view l) { log += l; });
  }
  void TearDown() override { SetLogSink({}); }
  std::string log;
};

// Runs fn with writes of more than a few bytes failing.
template <typename Fn>
void withFailingWrites(Fn fn) {
  ::signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ is ignored first, so going past the file size limit makes the write fail with an error
  // instead of killing the test process.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit drops, to 16 bytes, which makes any store write longer than that fail; the
  // old limit is restored after fn.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  fn();
  ::setrlimit(RLIMIT_FSIZE, &old);
}

TEST_F(AuthRoutes, FirstAccountWithTheSetupCode) {
  GateFixture fx;
  auto state = fx.get("/api/auth/state");
  ASSERT_EQ(state.status, 200);
  // With no account yet, the state offers the setup code's path and no user.
  EXPECT_EQ(state.json(), json({{"off", false},
                                {"account", false},
                                {"signedIn", false},
                                {"setupCodePath", fx.root + "/setup-code"}}));
  fx.gate->logAuthStart();
  auto code = fx.gate->store().ensureSetupCode();
  ASSERT_TRUE(code);

  // Five wrong codes in a row: each gets 403, and the fifth makes failed() note an event because 5
  // % 5 == 0. So the activity list holds exactly one "failed" event, with the client address the
  // checks show.
  for (int i = 1; i <= 5; i++) {
    auto r = fx.post("/api/auth/setup", {{"code", "WRONG"}, {"user", "admin"}, {"password", "x"}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json()["error"],
              "that is not the setup code: on the host, cat " + fx.root + "/setup-code");
  }
  auto f = fx.gate->store().read();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->activity.size(), 1u);
  EXPECT_EQ(f->activity[0].kind, "failed");
  EXPECT_EQ(f->activity[0].text, "5 failed sign-ins (wrong setup code)");
  EXPECT_EQ(f->activity[0].addr, "192.0.2.1");
  EXPECT_NE(log.find("auth: wrong setup code from 192.0.2.1 (5 in a row)"), std::string::npos);

  // Even the right code is refused with 429 while the limiter's wait is pending. The wait rounds
  // to whole seconds and is never 0, hence Retry-After "1".
  auto waiting =
      fx.post("/api/auth/setup", {{"code", *code}, {"user", "admin"}, {"password", "x"}});
  EXPECT_EQ(waiting.status, 429);
  EXPECT_EQ(waiting.json()["error"], "too many wrong tries: wait 1 seconds");
  EXPECT_EQ(waiting.headers.Get("Retry-After"), "1");
  // Moving the test clock one second past the wait lets the next try through.
  fx.clock.Advance(1s);

  // The code was accepted, but the empty password is refused with 400 and the setup code file
  // stays.
  auto empty = fx.post("/api/auth/setup", {{"code", *code}, {"user", "admin"}, {"password", ""}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.json()["error"], "enter a password");
  EXPECT_TRUE(PathExists(fx.root + "/setup-code"));

  // Seven characters are too few (a UTF-8 letter counts once).
  auto shortPw =
      fx.post("/api/auth/setup", {{"code", *code}, {"user", "admin"}, {"password", "pässwd"}});
  EXPECT_EQ(shortPw.status, 400);
  EXPECT_EQ(shortPw.json()["error"], "the password needs at least 8 characters");
  // The code is matched in lower case, and " admin " is trimmed to admin. Success removes the code
  // file and returns a 64-character token.
  std::string lower = ToLower(*code);
  auto ok =
      fx.post("/api/auth/setup", {{"code", lower}, {"user", " admin "}, {"password", "pässword"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  EXPECT_FALSE(PathExists(fx.root + "/setup-code"));
  const std::string token = ok.token();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_NE(log.find("auth: account admin created from 192.0.2.1"), std::string::npos);

  // The new session is listed as current with its id cut to 16 characters, and the activity list
  // comes newest first.
  auto account = fx.get("/api/auth/account", token);
  ASSERT_EQ(account.status, 200);
  auto a = account.json();
  EXPECT_EQ(a["user"], "admin");
  ASSERT_EQ(a["sessions"].size(), 1u);
  EXPECT_EQ(a["sessions"][0]["current"], true);
  EXPECT_EQ(a["sessions"][0]["id"].get<std::string>().size(), 16u);
  EXPECT_EQ(a["activity"][0]["kind"], "setup") << "newest first";
  EXPECT_EQ(a["activity"][0]["text"], "Account created");

  // Once an account exists, setup answers 409 before the code is checked, since hasAccount is
  // tested before the limiter and the code.
  auto again = fx.post("/api/auth/setup", {{"code", *code}, {"user", "x"}, {"password", "y"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json()["error"], "the account already exists: sign in");

  // Signed in, the state adds the user and drops setupCodePath.
  state = fx.get("/api/auth/state", token);
  EXPECT_EQ(state.json(),
            json({{"off", false}, {"account", true}, {"signedIn", true}, {"user", "admin"}}));
}

// The sign-in form's hint gives the account tool the stacks directory the
// daemon runs with, unless it is the default one.
TEST_F(AuthRoutes, StateNamesAStacksDirectoryOtherThanTheDefault) {
  GateFixture fx;
  fx.account("admin", "pw");
  // An environment value other than the default is reported, the default is not, and an unset
  // variable gives nothing. Without a token, signedIn stays false.
  const std::pair<const char*, json> cases[] = {
      {"/data/stacks", "/data/stacks"},
      {"/var/db/quorl/stacks", nullptr},
      {nullptr, nullptr},
  };
  for (const auto& [dir, want] : cases) {
    if (dir)
      ::setenv("QUORL_STACKS_DIR", dir, 1);
    else
      ::unsetenv("QUORL_STACKS_DIR");
    json state = fx.get("/api/auth/state").json();
    EXPECT_EQ(state.value("stacksDir", json()), want) << (dir ? dir : "unset");
    EXPECT_EQ(state["signedIn"], false);
  }
  ::unsetenv("QUORL_STACKS_DIR");
}

TEST_F(AuthRoutes, SignInSessionsAndSignOut) {
  GateFixture fx;
  fx.account("admin", "pw");
  // A wrong user gets the same 401 and text as a wrong password.
  auto wrongUser = fx.post("/api/auth/login", {{"user", "root"}, {"password", "pw"}});
  EXPECT_EQ(wrongUser.status, 401);
  EXPECT_EQ(wrongUser.body, "{\"error\":\"wrong user name or password\"}\n");

  // The clock moves a second between sign-ins so their lastUsed times differ and the newest-first
  // order is fixed. The second sign-in's leading space in the user name is still accepted.
  const std::string first = fx.login("admin", "pw", "192.0.2.1:1");
  fx.clock.Advance(1s);
  const std::string second = fx.login(" admin", "pw", "198.51.100.7:1");
  fx.clock.Advance(1s);
  fx.login("admin", "pw", "192.0.2.1:2");
  auto f = fx.gate->store().read();
  int newAddress = 0;
  // Three sign-ins from two hosts, two of them from the same address on different ports, must give
  // exactly one "new-address" event.
  for (const auto& ev : f->activity) newAddress += ev.kind == "new-address";
  EXPECT_EQ(newAddress, 1);

  // Sorted by lastUsed descending: third at 0, second at 1, and first, the oldest, at 2 as the
  // caller's own.
  auto account = fx.get("/api/auth/account", first).json();
  ASSERT_EQ(account["sessions"].size(), 3u);
  EXPECT_EQ(account["sessions"][2]["current"], true) << "most recently used first";
  EXPECT_EQ(account["sessions"][1]["addr"], "198.51.100.7");
  const std::string secondID = account["sessions"][1]["id"];

  // Ending the second session by its 16-character id locks out its token while first keeps
  // working; a repeat finds nothing and answers 404.
  auto end = fx.send(Call{"DELETE", "/api/auth/sessions/" + secondID, "", "192.0.2.1:1", first});
  EXPECT_EQ(end.status, 204);
  EXPECT_EQ(fx.get("/api/stacks", second).status, 401);
  EXPECT_EQ(fx.get("/api/stacks", first).status, 200);
  end = fx.send(Call{"DELETE", "/api/auth/sessions/" + secondID, "", "192.0.2.1:1", first});
  EXPECT_EQ(end.status, 404);
  EXPECT_EQ(end.json()["error"], "no such session");
  // A full session id is refused, because the handler only matches ids of exactly 16 characters.
  end = fx.send(Call{"DELETE", "/api/auth/sessions/" + sessionID(first), "", "192.0.2.1:1", first});
  EXPECT_EQ(end.status, 404) << "only 16-character ids match";

  // Sign-out answers 204, sends a cookie with Max-Age=0 and removes the session from the store.
  auto out = fx.post("/api/auth/logout", json::object(), first);
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.headers.Get("Set-Cookie"),
            "quorl_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(fx.gate->store().session(first), "");
}

TEST_F(AuthRoutes, PasswordChangeAndEndingOtherSessions) {
  GateFixture fx;
  fx.account("admin", "pw");
  const std::string mine = fx.login("admin", "pw");
  const std::string other = fx.login("admin", "pw", "198.51.100.7:1");

  // A wrong current password is 403 and counts as the first failure from this address.
  auto wrong = fx.post("/api/auth/password", {{"current", "nope"}, {"password", "new"}}, mine);
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.json()["error"], "that is not the current password");
  EXPECT_NE(log.find("auth: wrong current password from 192.0.2.1 (1 in a row)"),
            std::string::npos);

  // 73 bytes is over the 72-byte limit; seven spaces are under the 8-character minimum.
  auto bad =
      fx.post("/api/auth/password", {{"current", "pw"}, {"password", std::string(73, 'x')}}, mine);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"], "the password can have at most 72 bytes");

  auto tooShort = fx.post("/api/auth/password", {{"current", "pw"}, {"password", "       "}}, mine);
  EXPECT_EQ(tooShort.status, 400);
  EXPECT_EQ(tooShort.json()["error"], "the password needs at least 8 characters");

  // An empty user keeps the current name. The caller's session is passed to setAccount and
  // survives, while the other session is ended.
  auto ok = fx.post("/api/auth/password",
                    {{"current", "pw"}, {"user", ""}, {"password", "new secret"}}, mine);
  EXPECT_EQ(ok.status, 204) << ok.body;
  EXPECT_EQ(fx.get("/api/stacks", mine).status, 200);
  EXPECT_EQ(fx.get("/api/stacks", other).status, 401);
  auto f = fx.gate->store().read();
  EXPECT_EQ(f->user, "admin");
  EXPECT_EQ(f->activity.back().kind, "password");

  // Ending every other session needs the current password, now the new one, and keeps only the
  // caller's session.
  const std::string third = fx.login("admin", "new secret", "198.51.100.7:1");
  auto endAll = fx.post("/api/auth/sessions", {{"current", "new secret"}}, mine);
  EXPECT_EQ(endAll.status, 204);
  EXPECT_EQ(fx.get("/api/stacks", third).status, 401);
  EXPECT_EQ(fx.get("/api/stacks", mine).status, 200);
  EXPECT_NE(log.find("auth: every other session ended from 192.0.2.1"), std::string::npos);
}

TEST_F(AuthRoutes, MalformedRequests) {
  GateFixture fx;
  fx.account("admin", "pw");
  struct Case {
    std::string method, target, body;
    int status;
    std::string start;
  };
  // Wrong methods get the router's plain-text 405, while body errors get the JSON form. A body
  // that is not an object, or a non-string member, is a 400. Text after the first JSON value and
  // unknown keys of any type are ignored, so those sign-ins succeed.
  std::vector<Case> cases = {
      {"GET", "/api/auth/login", "", 405, "method not allowed\n"},
      {"PUT", "/api/auth/setup", "{}", 405, "method not allowed\n"},
      {"POST", "/api/auth/state", "{}", 405, "method not allowed\n"},
      {"POST", "/api/auth/login", std::string(20000, ' '), 400, "{\"error\":\"bad request: "},
      {"POST", "/api/auth/login", "{\"user\":5}", 400, "{\"error\":\"bad request: "},
      {"POST", "/api/auth/login", "[1]", 400, "{\"error\":\"bad request: "},
      {"POST", "/api/auth/login", "{\"user\":\"admin\",\"password\":\"pw\"} trailing", 200,
       "{\"ok\":true}"},
      {"POST", "/api/auth/login", "{\"user\":\"admin\",\"password\":\"pw\",\"x\":[1]}", 200,
       "{\"ok\":true}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 40));
    auto r = fx.send(Call{c.method, c.target, c.body});
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.start)) << r.body;
  }
}

// The sign-out must not claim success while the session still works, and a
// password change that could not be written is the server's failure.
TEST_F(AuthRoutes, FailedWritesAnswer500) {
  GateFixture fx;
  fx.account("admin", "pw");
  const std::string token = fx.login("admin", "pw");
  testing::Reply out, change, login;
  // Cleared so the earlier successful sign-in's "signed in" line cannot satisfy or spoil the check
  // below.
  log.clear();
  withFailingWrites([&] {
    // The password matches, but the session cannot be stored, so the login answers 500 with no
    // token and no "signed in" log line.
    login = fx.post("/api/auth/login", {{"user", "admin"}, {"password", "pw"}});
    out = fx.post("/api/auth/logout", json::object(), token);
    change = fx.post("/api/auth/password", {{"current", "pw"}, {"password", "new secret"}}, token);
  });
  // A sign-in whose session could not be stored is not logged as one.
  EXPECT_EQ(login.status, 500);
  EXPECT_EQ(login.token(), "");
  EXPECT_EQ(log.find("signed in"), std::string::npos) << log;
  // Sign-out clears the cookie before it tries the store, so the cookie is cleared even on this
  // 500.
  EXPECT_EQ(out.status, 500);
  EXPECT_EQ(out.headers.Get("Set-Cookie"),
            "quorl_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  // The failed change leaves the session and the old password in place.
  EXPECT_EQ(change.status, 500) << change.body;
  EXPECT_NE(fx.gate->store().session(token), "");
  EXPECT_TRUE(fx.gate->store().checkPassword("admin", "pw"));
}

TEST_F(AuthRoutes, UnreadableAccountFile) {
  GateFixture fx;
  ASSERT_TRUE(WriteFileAtomic(fx.root + "/auth.json", "not json", 0600));
  // The state route answers a plain-text 503 and logs the path it could not read.
  auto state = fx.get("/api/auth/state");
  EXPECT_EQ(state.status, 503);
  EXPECT_EQ(state.body, "the account file could not be read\n");
  EXPECT_NE(log.find("auth: cannot read " + fx.root + "/auth.json"), std::string::npos);
  // Sign-in fails the password check with 401 rather than reporting the file.
  auto login = fx.post("/api/auth/login", {{"user", "admin"}, {"password", "pw"}});
  EXPECT_EQ(login.status, 401);
  auto account = fx.send(Call{"GET", "/api/auth/account", "", "@", "", true});
  EXPECT_EQ(account.status, 500);
  // Setup finds no account in a file it cannot read, but must not report
  // the failed write as the user's mistake.
  auto code = fx.gate->store().ensureSetupCode();
  ASSERT_TRUE(code);
  auto setup =
      fx.post("/api/auth/setup", {{"code", *code}, {"user", "a"}, {"password", "password"}});
  EXPECT_EQ(setup.status, 500) << setup.body;
  // A public answer names what failed, never where on the host.
  EXPECT_EQ(setup.body.find(fx.root), std::string::npos) << setup.body;
  EXPECT_NE(log.find(fx.root), std::string::npos);
}

TEST_F(AuthRoutes, NulInAPasswordIsRefused) {
  GateFixture fx;
  fx.account("admin", "pw");
  const std::string token = fx.login("admin", "pw");
  // An embedded NUL is refused with 400 before anything is hashed or stored.
  auto r = fx.post("/api/auth/password",
                   {{"current", "pw"}, {"password", std::string("ab\0cd", 5)}}, token);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "the password cannot contain a NUL character");
}

TEST_F(AuthRoutes, SignInOff) {
  GateFixture fx("none", "", "127.0.0.1:3567");
  auto r = fx.send(Call{"GET", "/api/auth/state", "", "127.0.0.1:9"});
  // With sign-in off, every caller counts as signed in, and neither setupCodePath nor user is
  // reported.
  EXPECT_EQ(r.json(), json({{"off", true}, {"account", false}, {"signedIn", true}}));
}

// Fifty wrong passwords from one address: five bcrypt checks, then waits;
// another address signs in at once.
TEST_F(AuthRoutes, BruteForceIsSlowedPerAddress) {
  GateFixture fx;
  fx.account("admin", "pw");
  std::map<int, int> statuses;
  // After five wrong tries from one address, the limiter answers the other 45 with 429 and no
  // password check.
  for (int i = 0; i < 50; i++) {
    auto r = fx.post("/api/auth/login", {{"user", "admin"}, {"password", "guess"}}, "",
                     "203.0.113.9:4000");
    statuses[r.status]++;
  }
  EXPECT_EQ(statuses[401], 5);
  EXPECT_EQ(statuses[429], 45);
  // Another address is not slowed and signs in at once.
  fx.login("admin", "pw", "192.0.2.1:1");

  fx.clock.Advance(1s);
  // A second later, one more try is let through; it fails as the sixth, and the wait grows to 2
  // seconds.
  auto sixth = fx.post("/api/auth/login", {{"user", "admin"}, {"password", "guess"}}, "",
                       "203.0.113.9:4000");
  EXPECT_EQ(sixth.status, 401);
  auto next =
      fx.post("/api/auth/login", {{"user", "admin"}, {"password", "pw"}}, "", "203.0.113.9:4000");
  EXPECT_EQ(next.status, 429);
  EXPECT_EQ(next.json()["error"], "too many wrong tries: wait 2 seconds");
  // With 1.5 s passed, 500 ms remain; adding 500 ms gives exactly 1 s, so Retry-After is "1".
  // After another 500 ms the sign-in succeeds.
  fx.clock.Advance(1500ms);
  next =
      fx.post("/api/auth/login", {{"user", "admin"}, {"password", "pw"}}, "", "203.0.113.9:4000");
  EXPECT_EQ(next.headers.Get("Retry-After"), "1") << "half a second rounds up";
  fx.clock.Advance(500ms);
  fx.login("admin", "pw", "203.0.113.9:4000");
}

}  // namespace
}  // namespace quorl::auth

namespace quorl::auth {
namespace {

using testing::Call;
using testing::GateFixture;

// A long answer (a stream, a terminal) runs under a session; each way of
// ending that session ends it, and leaves the streams of other sessions be.
TEST(SessionStreams, EndWhenTheirSessionEnds) {
  struct Case {
    std::string name;
    // Ends the session of victim; mine stays signed in.
    std::function<void(GateFixture&, const std::string& mine, const std::string& victim)> end;
  };
  const Case cases[] = {
      {"sign-out",
       [](GateFixture& fx, const std::string&, const std::string& victim) {
         EXPECT_EQ(fx.post("/api/auth/logout", nlohmann::json::object(), victim).status, 204);
       }},
      {"password change elsewhere",
       [](GateFixture& fx, const std::string& mine, const std::string&) {
         auto r =
             fx.post("/api/auth/password", {{"current", "pw"}, {"password", "new secret"}}, mine);
         EXPECT_EQ(r.status, 204) << r.body;
       }},
      {"session ended from the account page",
       [](GateFixture& fx, const std::string& mine, const std::string& victim) {
         std::string id = sessionID(victim).substr(0, 16);
         EXPECT_EQ(
             fx.send(Call{"DELETE", "/api/auth/sessions/" + id, "", "192.0.2.1:1", mine}).status,
             204);
       }},
      {"every other session ended",
       [](GateFixture& fx, const std::string& mine, const std::string&) {
         EXPECT_EQ(fx.post("/api/auth/sessions", {{"current", "pw"}}, mine).status, 204);
       }},
      {"account tool in another process",
       [](GateFixture& fx, const std::string&, const std::string&) {
         // A second store on the same file plays the account tool in another process; setAccount
         // with no session to keep ends every session, the caller's too.
         AuthStore other(fx.root + "/auth.json", fx.clock, testing::cheapHasher());
         ASSERT_TRUE(other.setAccount("admin", "changed on the host", "", "host", false));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case, so sessions and limiter state never carry over.
    GateFixture fx;
    fx.account("admin", "pw");
    std::promise<void> started;
    std::atomic<int> running = 0;
    // The follow handler blocks on its request context and reports whether the wait ended, and
    // whether it ended because its session did.
    fx.api.Handle("/api/follow", [&](http::ResponseWriter& w, http::Request& r) {
      // The second arrival fulfils the promise, so the ending starts only once both streams are
      // running.
      if (++running == 2) started.set_value();
      // True once the context ends; false after ten seconds if nothing ends it.
      bool ended = r.ctx()->WaitFor(std::chrono::seconds(10));
      // A stream tells an ended session from a daemon that stops or a client
      // that left (those still get the last lines they can).
      (void)w.Write(!ended                   ? "still running"
                    : SessionEnded(*r.ctx()) ? "ended"
                                             : "ended otherwise");
    });
    const std::string mine = fx.login("admin", "pw");
    const std::string victim = fx.login("admin", "pw", "198.51.100.7:1");
    // std::launch::async puts each blocking request on its own thread.
    auto victimStream = std::async(std::launch::async, [&] {
      return fx.send(Call{"GET", "/api/follow", "", "198.51.100.7:1", victim}).body;
    });
    auto myStream = std::async(std::launch::async, [&] {
      return fx.send(Call{"GET", "/api/follow", "", "192.0.2.1:1", mine}).body;
    });
    // A bounded wait, so handlers that never start fail the test instead of hanging it.
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto t0 = std::chrono::steady_clock::now();
    c.end(fx, mine, victim);
    EXPECT_EQ(victimStream.get(), "ended");
    // Under five seconds shows the ending woke the stream, not the handler's ten-second timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    if (c.name == "account tool in another process") {
      // The host ended every session, this one's too.
      EXPECT_EQ(myStream.get(), "ended");
    } else {
      // Only the caller's session remains in the gate's table.
      EXPECT_EQ(fx.gate->sessions().Count(), 1u);
      // Mine was never ended: end it by signing out, which ends its stream too.
      EXPECT_EQ(myStream.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
      (void)fx.post("/api/auth/logout", nlohmann::json::object(), mine);
      EXPECT_EQ(myStream.get(), "ended");
    }
  }
}

}  // namespace
}  // namespace quorl::auth
