// Sign-in against the built dovuva as a process, on a temporary data root
// and a loopback port. Passwords are hashed at the real cost here, so each
// test keeps to a few checks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/free_port.h"

namespace {

namespace e2e = quorl::e2e;
namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = e2e::SteadyClock;

// A child process. Its standard input, output and error are one pipe each,
// or all three the slave side of a pseudo-terminal.
class Proc {
 public:
  Proc(std::vector<std::string> args, const std::map<std::string, std::string>& env,
       bool pty = false) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    std::string slave;
    if (pty) {
      master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      EXPECT_GE(master_, 0);
      EXPECT_EQ(::grantpt(master_), 0);
      EXPECT_EQ(::unlockpt(master_), 0);
      slave = ::ptsname(master_);
      // Because the child starts a new session (the setsid flag below) and this open has no
      // O_NOCTTY, on Linux the first open of the slave becomes the child's controlling terminal,
      // so prompts and echo control act on it.
      for (int fd : {0, 1, 2}) {
        posix_spawn_file_actions_addopen(&fa, fd, slave.c_str(), O_RDWR, 0);
      }
      // In pty mode reading and writing both go through the master descriptor; in_ stays -1, so
      // Send writes to master_ instead.
      out_ = master_;
    } else {
      // The pipes are O_CLOEXEC, so the child keeps only the copies duplicated onto 0, 1 and 2;
      // the parent's own ends are closed at exec.
      EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
      EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
      // Standard output and standard error share one pipe, so output() holds both in the order
      // written, which lets tests compare the whole text.
      posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child runs in its own session, apart from the test's session and terminal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    EXPECT_EQ(e2e::spawnChild(pid_, std::move(args), e2e::childEnvironment(env), &fa, &attr), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes the child's ends so that the child sees end of input once CloseInput
    // closes in_, and readSome sees end of stream once the child exits.
    if (!pty) {
      ::close(in[0]);
      ::close(out[1]);
      in_ = in[1];
      out_ = out[0];
    }
  }
  // A child that Wait has not reaped is killed and reaped here; in pty mode out_ is master_, so
  // closing out_ also closes the master.
  ~Proc() {
    if (pid_ > 0 && !exited_) e2e::killAndReap(pid_);
    if (in_ >= 0) ::close(in_);
    ::close(out_);
  }

  void Send(const std::string& text) {
    // With a terminal, text written to the master arrives as typed input. On a short write,
    // ASSERT_EQ returns from Send only, not from the calling test.
    int fd = master_ >= 0 ? master_ : in_;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseInput() {
    ::close(in_);
    in_ = -1;
  }
  // Reads until the output holds text (waiting up to 20 s); true when found.
  bool WaitFor(const std::string& text) {
    // One deadline covers the whole wait, so several slow reads cannot stretch it past 20 s; on
    // end or timeout the text read so far stays in buf_ for failure messages.
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (buf_.find(text) == std::string::npos) {
      if (e2e::readSome(out_, buf_, deadline) != e2e::ReadResult::kData) return false;
    }
    return true;
  }
  int Wait() {
    int status = 0;
    // The output is read before waiting so a full pipe never blocks the child.
    buf_ += e2e::drain(out_);
    ::waitpid(pid_, &status, 0);
    // Marks the pid as reaped so the destructor does not kill it again.
    exited_ = true;
    return e2e::exitCode(status);
  }
  const std::string& output() const { return buf_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, master_ = -1;
  bool exited_ = false;
  std::string buf_;
};

using quorl::e2e::freePort;

struct Reply {
  // Stays 0 when the connection failed or the reply lacked a complete header block, so a failed
  // request never looks like any real status.
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last line wins
  std::string body;
  json js() const { return json::parse(body, nullptr, false); }
  std::string token() const {
    auto it = headers.find("set-cookie");
    // Set-Cookie keeps only its last line, so another cookie sent after the session cookie yields
    // an empty token.
    if (it == headers.end() || !it->second.starts_with("quorl_session=")) return "";
    // The value runs from after the 14-character "quorl_session=" to the first ';';
    // "quorl_session=abc; HttpOnly" gives "abc". Without a ';', find returns npos and the rest of
    // the value is taken.
    return it->second.substr(14, it->second.find(';') - 14);
  }
};

// One HTTP/1.1 request with "Connection: close" to the daemon's TCP port.
Reply request(int port, const std::string& method, const std::string& path,
              const std::string& body = "", const std::string& token = "",
              const std::string& forwardedFor = "", const std::string& extraHeaders = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Reply r;
  timeval limit{10, 0};  // a reply that never ends fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  // Connection: close makes the server end the connection after one reply, and the read loop below
  // relies on that end to know the reply is complete.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  req += "User-Agent: signin-e2e\r\n";
  // A JSON body gets its length; an empty POST states length 0 so the server does not wait for a
  // body; a GET without a body sends neither header.
  if (!body.empty()) {
    req +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  } else if (method == "POST") {
    req += "Content-Length: 0\r\n";
  }
  if (!token.empty()) req += "Cookie: quorl_session=" + token + "\r\n";
  if (!forwardedFor.empty()) req += "X-Forwarded-For: " + forwardedFor + "\r\n";
  // Each extra header must end in CRLF, since the blank line that ends the header block follows at
  // once.
  req += extraHeaders;
  req += "\r\n" + body;
  (void)::write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) resp.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  auto headEnd = resp.find("\r\n\r\n");
  // The status line puts the code at offset 9, as in "HTTP/1.1 200 OK", so a reply needs at least
  // 12 bytes to hold it.
  if (resp.size() < 12 || headEnd == std::string::npos) return r;
  r.status = std::stoi(resp.substr(9, 3));
  // Header lines start after the status line and end at headEnd. Names are lower-cased, values
  // lose leading spaces, and a repeated name keeps its last value.
  std::size_t pos = resp.find("\r\n") + 2;
  while (pos < headEnd) {
    auto eol = resp.find("\r\n", pos);
    std::string line = resp.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers[name] = value;
    pos = eol + 2;
  }
  r.body = resp.substr(headEnd + 4);
  // Chunked bodies are joined: each chunk is a hex size line, that many bytes, then CRLF, and a
  // zero size ends it. "5\r\nhello\r\n0\r\n\r\n" becomes "hello".
  if (r.headers["transfer-encoding"] == "chunked") {
    std::string plain;
    std::size_t p = 0;
    while (p < r.body.size()) {
      // stoul stops at the first non-hex character of the size line; p then moves past that line's
      // CRLF.
      std::size_t len = std::stoul(r.body.substr(p), nullptr, 16);
      p = r.body.find("\r\n", p) + 2;
      if (len == 0) break;
      plain += r.body.substr(p, len);
      p += len + 2;
    }
    r.body = plain;
  }
  return r;
}

std::string creds(const std::string& user, const std::string& password,
                  const std::string& code = "") {
  json j = {{"user", user}, {"password", password}};
  // Login bodies carry only user and password; the setup call adds the code.
  if (!code.empty()) j["code"] = code;
  return j.dump();
}

class Signin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name in the path keep concurrent runs and separate tests off one
    // data root; remove_all clears what an earlier run left.
    tmp_ = fs::temp_directory_path() /
           ("signin-e2e-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp_);
    root_ = (tmp_ / "quorl").string();
    fs::create_directories(root_ + "/stacks");
  }
  void TearDown() override {
    // The daemon is stopped before its data root is removed beneath it.
    daemon_.reset();
    fs::remove_all(tmp_);
  }

  std::map<std::string, std::string> env() const {
    // The daemon and every passwd run get this same map, so an account that passwd writes is the
    // one the daemon reads; the files the tests check, such as auth.json and setup-code, appear in
    // root_, the parent of the stacks directory.
    return {{"QUORL_STACKS_DIR", root_ + "/stacks"},
            {"QUORL_BOOT_MARKER", root_ + "/dovuva.booted"},
            {"QUORL_CATALOG_URL", "http://127.0.0.1:9"},
            {"QUORL_TRUSTED_PROXY", "127.0.0.1"},
            {"PATH", "/nonexistent"}};
  }

  void startDaemon() {
    // A fresh port per start. The daemon counts as ready only once it prints its listening line,
    // so no request races its bind.
    port_ = freePort();
    const std::string listen = "127.0.0.1:" + std::to_string(port_);
    daemon_ =
        std::make_unique<Proc>(std::vector<std::string>{DOVUVA_PATH, "--listen", listen}, env());
    ASSERT_TRUE(daemon_->WaitFor("Web UI listening on " + listen)) << daemon_->output();
  }

  // dovuva passwd --password-stdin with input; returns the exit status.
  int passwdStdin(const std::string& input, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {DOVUVA_PATH, "passwd", "--password-stdin"};
    args.insert(args.end(), extra.begin(), extra.end());
    Proc p(args, env());
    p.Send(input);
    p.CloseInput();
    int rc = p.Wait();
    // The output is copied out because p is destroyed on return, and callers print it when a check
    // fails.
    lastOutput_ = p.output();
    return rc;
  }

  fs::path tmp_;
  std::string root_;
  int port_ = 0;
  std::unique_ptr<Proc> daemon_;
  std::string lastOutput_;
};

TEST_F(Signin, FirstAccountWithTheSetupCode) {
  startDaemon();
  ASSERT_TRUE(daemon_->WaitFor("auth: no account yet. Open the web UI and enter the setup code"));
  auto state = request(port_, "GET", "/api/auth/state");
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ(state.js()["setupCodePath"], root_ + "/setup-code");
  EXPECT_EQ(request(port_, "GET", "/api/stacks").status, 401);

  std::string code;
  std::ifstream(root_ + "/setup-code") >> code;
  // The setup code is read as one whitespace-free token, and its 14 characters match the
  // AAAA-BBBB-CCCC form used for the wrong tries.
  ASSERT_EQ(code.size(), 14u);

  // Five wrong codes from one address each get 403; the sixth try from that address is held back
  // with 429 and a one-second wait, even with the right code.
  for (int i = 0; i < 5; i++) {
    auto r =
        request(port_, "POST", "/api/auth/setup", creds("admin", "pw-1long", "AAAA-BBBB-CCCC"));
    EXPECT_EQ(r.status, 403) << r.body;
  }
  auto waiting = request(port_, "POST", "/api/auth/setup", creds("admin", "pw-1long", code));
  EXPECT_EQ(waiting.status, 429);
  EXPECT_EQ(waiting.js()["error"], "too many wrong tries: wait 1 seconds");
  EXPECT_EQ(waiting.headers["retry-after"], "1");
  // The wait is per address: the owner at another address goes on at once.
  auto made = request(port_, "POST", "/api/auth/setup", creds("admin", "pw-1long", code), "",
                      "198.51.100.9");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_FALSE(fs::exists(root_ + "/setup-code"));
  EXPECT_NE(made.headers["set-cookie"].find("; HttpOnly; SameSite=Strict"), std::string::npos);

  auto login =
      request(port_, "POST", "/api/auth/login", creds("admin", "pw-1long"), "", "198.51.100.9");
  ASSERT_EQ(login.status, 200) << login.body;
  // Signing out the setup session leaves only the login session, so the account below lists one
  // session: the current one, with request's User-Agent as its browser.
  EXPECT_EQ(request(port_, "POST", "/api/auth/logout", "", made.token()).status, 204);

  auto account = request(port_, "GET", "/api/auth/account", "", login.token());
  ASSERT_EQ(account.status, 200) << account.body;
  auto a = account.js();
  ASSERT_EQ(a["sessions"].size(), 1u);
  EXPECT_EQ(a["sessions"][0]["current"], true);
  EXPECT_EQ(a["sessions"][0]["browser"], "signin-e2e");
  bool failed = false, setup = false;
  for (const auto& ev : a["activity"]) {
    // The five wrong setup codes are expected as a single "failed" event that carries their count.
    failed |= ev["kind"] == "failed" && ev["text"] == "5 failed sign-ins (wrong setup code)";
    setup |= ev["kind"] == "setup";
  }
  EXPECT_TRUE(failed) << account.body;
  EXPECT_TRUE(setup) << account.body;

  auto out = request(port_, "POST", "/api/auth/logout", "", login.token());
  EXPECT_EQ(out.status, 204);
  // Sign-out clears the cookie with Max-Age=0, and the token no longer authorizes afterwards.
  EXPECT_NE(out.headers["set-cookie"].find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(request(port_, "GET", "/api/auth/account", "", login.token()).status, 401);
}

TEST_F(Signin, PasswdChangesTheAccountOfARunningDaemon) {
  // Runs before any daemon exists. The later login with "first pw" shows that the trailing CR and
  // LF are not kept in the password.
  ASSERT_EQ(passwdStdin("first pw\r\n"), 0) << lastOutput_;
  EXPECT_EQ(lastOutput_,
            "Password set for admin in " + root_ + "/auth.json; every browser is signed out.\n");
  startDaemon();
  auto login = request(port_, "POST", "/api/auth/login", creds("admin", "first pw"));
  ASSERT_EQ(login.status, 200) << login.body;

  {
    // On a terminal: the prompts, no echo, and a mismatch changes nothing.
    Proc p({DOVUVA_PATH, "passwd"}, env(), true);
    // pty set, so passwd finds a terminal and prompts; the absence of "typed-one" in the output
    // shows the typed text was not echoed back.
    ASSERT_TRUE(p.WaitFor("New password for admin: ")) << p.output();
    p.Send("typed-one\n");
    ASSERT_TRUE(p.WaitFor("Again: ")) << p.output();
    p.Send("typed-two\n");
    ASSERT_TRUE(p.WaitFor("the two passwords differ; nothing changed")) << p.output();
    EXPECT_EQ(p.output().find("typed-one"), std::string::npos) << "echo is off";
    EXPECT_EQ(p.Wait(), 1);
  }
  // The refused change left the existing session working.
  EXPECT_EQ(request(port_, "GET", "/api/stacks", "", login.token()).status, 200);
  {
    // After this run with --user owner, admin's old password fails and owner signs in with the new
    // one.
    Proc p({DOVUVA_PATH, "passwd", "--user", "owner"}, env(), true);
    ASSERT_TRUE(p.WaitFor("New password for owner: ")) << p.output();
    p.Send("second pw\n");
    ASSERT_TRUE(p.WaitFor("Again: "));
    p.Send("second pw\n");
    ASSERT_TRUE(p.WaitFor("every browser is signed out.")) << p.output();
    EXPECT_EQ(p.Wait(), 0);
  }
  // No restart: the old session and password stop working, the new ones work.
  EXPECT_EQ(request(port_, "GET", "/api/stacks", "", login.token()).status, 401);
  EXPECT_EQ(request(port_, "POST", "/api/auth/login", creds("admin", "first pw")).status, 401);
  auto again = request(port_, "POST", "/api/auth/login", creds("owner", "second pw"));
  EXPECT_EQ(again.status, 200) << again.body;

  // Without a terminal and without --password-stdin the tool refuses.
  Proc noTerm({DOVUVA_PATH, "passwd"}, env());
  // Standard input is a closed pipe, not a terminal, so passwd without --password-stdin exits 1
  // with exactly this message.
  noTerm.CloseInput();
  EXPECT_EQ(noTerm.Wait(), 1);
  EXPECT_EQ(noTerm.output(), "dovuva passwd: no terminal to ask on: use --password-stdin\n");
}

TEST_F(Signin, BruteForceIsSlowedWhileOthersSignIn) {
  ASSERT_EQ(passwdStdin("right\n"), 0) << lastOutput_;
  startDaemon();
  int wrong = 0, waits = 0;
  // Fifty wrong guesses sent back to back from one forwarded address: the first five reach the
  // check and get 401, and the other 45 get 429 with a Retry-After value.
  for (int i = 0; i < 50; i++) {
    auto r = request(port_, "POST", "/api/auth/login", creds("admin", "guess"), "", "203.0.113.7");
    if (r.status == 401) wrong++;
    if (r.status == 429) {
      waits++;
      EXPECT_FALSE(r.headers["retry-after"].empty());
    }
  }
  EXPECT_EQ(wrong, 5) << "only five guesses reach the password check";
  EXPECT_EQ(waits, 45);
  // The same password from that address must wait too; another address not.
  EXPECT_EQ(
      request(port_, "POST", "/api/auth/login", creds("admin", "right"), "", "203.0.113.7").status,
      429);
  auto other =
      request(port_, "POST", "/api/auth/login", creds("admin", "right"), "", "198.51.100.20");
  EXPECT_EQ(other.status, 200) << other.body;
  // The daemon's log names the forwarded address and the run of five wrong tries.
  ASSERT_TRUE(daemon_->WaitFor("auth: wrong user name or password from 203.0.113.7 (5 in a row)"));
}

TEST_F(Signin, BadSettingsStopTheStart) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string message;
  };
  // The first case shows the value is trimmed and lower-cased before it is quoted back. Each case
  // must exit 1 with its message before a socket file is made.
  std::vector<Case> cases = {
      {{{"QUORL_AUTH", " OFF "}}, "QUORL_AUTH=\"off\": use password (the default) or none"},
      {{{"QUORL_AUTH", "none"}, {"QUORL_LISTEN", ":0"}, {"QUORL_TRUSTED_PROXY", ""}},
       "QUORL_AUTH=none: anyone who can reach :0"},
      {{{"QUORL_TRUSTED_PROXY", "10.0.0.300"}}, "QUORL_TRUSTED_PROXY: \"10.0.0.300\" is not"},
  };
  for (const auto& c : cases) {
    auto e = env();
    // A case's settings replace those of env(); the second case, for example, empties
    // QUORL_TRUSTED_PROXY and listens on ":0".
    for (const auto& [k, v] : c.env) e[k] = v;
    Proc p({DOVUVA_PATH}, e);
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.output().find(c.message), std::string::npos) << p.output();
    EXPECT_FALSE(fs::exists(root_ + "/dovuva.sock"));
  }
}

// A page on another site must not open a WebSocket (such as a container's
// terminal) with the browser's standing, even with sign-in off.
TEST_F(Signin, ForeignPagesCannotUpgrade) {
  // Started here rather than by startDaemon, because the listen address goes in QUORL_LISTEN and
  // sign-in is turned off.
  port_ = freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port_);
  auto e = env();
  e["QUORL_AUTH"] = "none";
  e["QUORL_LISTEN"] = listen;
  daemon_ = std::make_unique<Proc>(std::vector<std::string>{DOVUVA_PATH}, e);
  ASSERT_TRUE(daemon_->WaitFor("Web UI listening on " + listen)) << daemon_->output();
  // Headers of a WebSocket upgrade request; the key is a fixed sample.
  const std::string upgrade =
      "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
      "dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // The Origin names a different host than the one the request was sent to, and the upgrade is
  // refused with 403 and a plain-text reason.
  auto foreign = request(port_, "GET", "/api/stacks/web/exec", "", "", "",
                         upgrade + "Origin: http://evil.example\r\n");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "cross-origin request refused\n");
  // The same upgrade from this host's own page passes the guard (the about
  // route then answers as usual).
  auto own =
      request(port_, "GET", "/api/about", "", "", "", upgrade + "Origin: http://localhost\r\n");
  EXPECT_EQ(own.status, 200) << own.body;
}

}  // namespace

namespace {

// An event stream opened with a session's cookie; the descriptor once the
// stream said it is connected, -1 otherwise.
int openEventStream(int port, const std::string& token) {
  // No Connection: close here, so the stream stays open after its first event; the descriptor is
  // closed on every failure.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req =
      "GET /api/events HTTP/1.1\r\nHost: localhost\r\nCookie: quorl_session=" + token + "\r\n\r\n";
  (void)::write(fd, req.data(), req.size());
  std::string got;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  // Data that arrives after ": connected" is discarded along with got.
  while (got.find(": connected") == std::string::npos) {
    if (e2e::readSome(fd, got, deadline) != e2e::ReadResult::kData) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// Whether the daemon ends the stream on fd within limit: its last chunk, or
// the connection's end (closes fd).
bool streamEnds(int fd, std::chrono::seconds limit) {
  std::string rest;
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto r = e2e::readSome(fd, rest, deadline);
    // Data without the final zero-size chunk keeps the read going. The zero chunk or the end of
    // the connection counts as ended, and a timeout does not; fd is closed in all three cases.
    if (r == e2e::ReadResult::kData && rest.find("0\r\n\r\n") == std::string::npos) continue;
    ::close(fd);
    return r != e2e::ReadResult::kTimeout;
  }
}

}  // namespace

// An open event stream is no way around signing out: it ends with its
// session, also when the host's account tool ends every session.
TEST_F(Signin, EventStreamsEndWithTheirSession) {
  // The account exists before the daemon starts, so no setup code is involved.
  ASSERT_EQ(passwdStdin("first password\n"), 0) << lastOutput_;
  startDaemon();
  const std::string a =
      request(port_, "POST", "/api/auth/login", creds("admin", "first password")).token();
  const std::string b =
      request(port_, "POST", "/api/auth/login", creds("admin", "first password")).token();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());

  int streamA = openEventStream(port_, a);
  int streamB = openEventStream(port_, b);
  ASSERT_GE(streamA, 0);
  ASSERT_GE(streamB, 0);
  // Signing out a ends only stream A; stream B stays open until passwd, run as a separate process,
  // signs every browser out.
  EXPECT_EQ(request(port_, "POST", "/api/auth/logout", "", a).status, 204);
  EXPECT_TRUE(streamEnds(streamA, std::chrono::seconds(5)));

  ASSERT_EQ(passwdStdin("second password\n"), 0) << lastOutput_;
  EXPECT_TRUE(streamEnds(streamB, std::chrono::seconds(10)));
  // The password change has also voided b for ordinary requests.
  EXPECT_EQ(request(port_, "GET", "/api/stacks", "", b).status, 401);
}
