/*
 * Drives the exec route through a real HTTP server on a loopback port, with a scripted terminal
 * and an engine whose stack "web" holds two containers. The fixture's hooks record tracked
 * sessions in a set and pass the stale check and the wake on to per-test functions. Its handler
 * wraps each request's context in a cancellable one kept in sessionCtx, so a test can end it the
 * way a sign-out would. Refusals before the upgrade are checked by calling stackExec directly on a
 * recorder, and everything after the upgrade through a dialed WebSocket. The helpers closeReason,
 * noShellOutput and dropNotice are checked as plain functions.
 */
#include "daemon/stack_exec.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "base/io.h"
#include "daemon/fake_backend.h"
#include "daemon/test_support.h"
#include "http/request.h"
#include "http/server.h"
#include "http/testing.h"
#include "http/websocket.h"

namespace quorl::daemon {
namespace {

using testing::FakeBackend;
using testing::TestServer;

// A terminal whose output the test scripts: chunks handed out one per Read,
// then the end of the session. Records input, sizes and closes.
class FakeSession : public engine::ExecSession {
 public:
  // Queues a chunk for a later Read and wakes whoever waits on cv_.
  void output(std::string chunk) {
    std::lock_guard lock(mu_);
    out_.push_back(std::move(chunk));
    cv_.notify_all();
  }
  // After end, Read still hands out the chunks already queued, then reports EOF.
  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  // Also ends the session, which wakes a blocked Read with EOF; the route's reader thread stops
  // that way when the route closes the session.
  Status Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    ended_ = true;
    cv_.notify_all();
    return Ok();
  }
  // Blocks until a chunk or the end; a chunk larger than buf is split, and the rest goes back to
  // the front for the next Read.
  Result<std::size_t> Read(std::span<char> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !out_.empty() || ended_; });
    // Reached only once the session has ended and every queued chunk was handed out.
    if (out_.empty()) return Fail("EOF", ErrorKind::kEof);
    std::string c = std::move(out_.front());
    out_.pop_front();
    // Waking on each take lets a test wait for out_ to drain.
    cv_.notify_all();
    std::size_t n = std::min(c.size(), buf.size());
    std::copy_n(c.data(), n, buf.data());
    if (n < c.size()) out_.push_front(c.substr(n));
    return n;
  }
  Status Resize(std::int64_t columns, std::int64_t rows) override {
    std::lock_guard lock(mu_);
    sizes_.emplace_back(columns, rows);
    cv_.notify_all();
    return Ok();
  }
  Result<std::size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    input_ += data;
    cv_.notify_all();
    return data.size();
  }

  // Waits (up to 10 s) until pred holds under the session's lock.
  bool waitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), pred);
  }
  std::string input() {
    std::lock_guard lock(mu_);
    return input_;
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> sizes() {
    std::lock_guard lock(mu_);
    return sizes_;
  }
  int closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::deque<std::string> out_;
  bool ended_ = false;
  std::string input_;
  std::vector<std::pair<std::int64_t, std::int64_t>> sizes_;
  int closes_ = 0;
};

// An engine whose stack "web" has the containers web_app_1 and web_db_1 and
// whose Exec hands out the test's session (or fails).
class ShellBackend : public FakeBackend {
 public:
  // The status is "running" with the containers web_app_1 and web_db_1, or fails when statusFails
  // is set.
  ShellBackend()
      : FakeBackend([this](const ContextPtr&, const stack::Stack&) -> Result<engine::StackStatus> {
          if (statusFails) return Fail("podman is gone");
          engine::StackStatus s;
          s.state = "running";
          s.containers = std::vector<engine::ContainerStatus>{};
          for (const char* n : {"web_app_1", "web_db_1"}) {
            engine::ContainerStatus c;
            c.name = n;
            s.containers->push_back(c);
          }
          return s;
        }) {}

  // Records the options of each call and, unless execError is set, hands out the one FakeSession
  // the test holds, every time.
  Result<std::shared_ptr<engine::ExecSession>> Exec(const ContextPtr&,
                                                    const engine::ExecOptions& o) override {
    opts = o;
    if (execError) return Fail(*execError);
    return std::shared_ptr<engine::ExecSession>(session);
  }

  bool statusFails = false;
  std::optional<Error> execError;
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  engine::ExecOptions opts;
};

class StackExecTest : public ::testing::Test {
 protected:
  // The saved state names the engine "podman", the name the fake descriptor below is registered
  // under.
  void SetUp() override {
    stack::Stack st;
    st.name = "web";
    st.compose = "services:\n  app:\n    image: busybox\n";
    ASSERT_TRUE(ts.manager->Save(st));
    stack::State state;
    state.engine = "podman";
    ASSERT_TRUE(ts.manager->SaveState("web", state));

    auto hooks = std::make_shared<ExecHooks>();
    // Records the raw pointer; the returned remover erases it, so trackedCount shows whether the
    // route both tracked and untracked its terminal.
    hooks->trackShell = [this](std::shared_ptr<engine::ExecSession> s) {
      std::lock_guard lock(mu);
      tracked.insert(s.get());
      return std::function<void()>([this, p = s.get()] {
        std::lock_guard lock(mu);
        tracked.erase(p);
      });
    };
    // What a test sets before it dials.
    hooks->podmanStale = [this](const ContextPtr& ctx) {
      // Without a test function the answer is StaleCheck{} with found false, which the route takes
      // as no check.
      return podmanStale ? podmanStale(ctx) : StaleCheck{};
    };
    hooks->wakeConditions = [this] {
      if (wakeConditions) wakeConditions();
    };
    ts.server->setExecHooks(std::move(hooks));

    // Port 0 lets the system pick a free port, read back here for dial.
    auto l = http::Listener::Tcp("127.0.0.1:0");
    ASSERT_TRUE(l);
    port = l->port();
    serving = std::thread([this, l = std::move(*l)]() mutable { (void)http.Serve(std::move(l)); });
  }
  // Closing the server makes Serve return, so the serving thread can be joined.
  void TearDown() override {
    http.Close();
    if (serving.joinable()) serving.join();
  }

  // The stack is always "web"; only the container, headers and handshake limit vary.
  Result<std::unique_ptr<http::WebSocket>> dial(
      const std::string& container, http::DialRefusal* refusal = nullptr,
      http::Headers headers = {}, std::chrono::seconds limit = std::chrono::seconds(10)) {
    http::DialOptions o;
    o.headers = std::move(headers);
    o.handshakeTimeout = limit;
    return http::Dial(
        fmt::format("ws://127.0.0.1:{}/api/stacks/web/exec?container={}", port, container), o,
        refusal);
  }
  std::size_t trackedCount() {
    std::lock_guard lock(mu);
    return tracked.size();
  }

  std::shared_ptr<ShellBackend> backend = std::make_shared<ShellBackend>();
  TestServer ts{{testing::fakeDescriptor("podman", true, backend)}};
  std::function<StaleCheck(const ContextPtr&)> podmanStale;
  std::function<void()> wakeConditions;
  std::mutex mu;  // guards tracked
  std::set<engine::ExecSession*> tracked;
  // The context the sign-in gate gives a request: it ends with the session.
  ContextPtr sessionCtx;  // guarded by mu
  // Gives each request a cancellable context and keeps it in sessionCtx, then takes the stack name
  // from the path between "/api/stacks/" and the next slash, so "/api/stacks/web/exec" gives
  // "web".
  http::Server http{[this](http::ResponseWriter& w, http::Request& r) {
    r.SetContext(Context::WithCancel(r.ctx()));
    {
      std::lock_guard lock(mu);
      sessionCtx = r.ctx();
    }
    std::string rest = r.path().substr(std::string("/api/stacks/").size());
    stackExec(*ts.server, w, r, rest.substr(0, rest.find('/')));
  }};
  int port = 0;
  std::thread serving;
};

// Every case is refused before the upgrade, so stackExec can write straight into a recorder with
// no socket.
TEST_F(StackExecTest, RefusalsBeforeTheUpgrade) {
  struct Case {
    const char* name;
    std::string stack;
    std::string target;
    bool statusFails;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no container", "web", "/api/stacks/web/exec", false, 400, "container required\n"},
      {"empty container", "web", "/api/stacks/web/exec?container=", false, 400,
       "container required\n"},
      {"no stack", "nope", "/api/stacks/nope/exec?container=web_app_1", false, 404,
       "Stack not found\n"},
      {"status fails", "web", "/api/stacks/web/exec?container=web_app_1", true, 500,
       "cannot list this stack's containers\n"},
      // Exists on the host, perhaps, but is not one of the stack's.
      {"foreign container", "web", "/api/stacks/web/exec?container=other_app_1", false, 403,
       "no container other_app_1 in stack web\n"},
      {"near miss", "web", "/api/stacks/web/exec?container=WEB_APP_1", false, 403,
       "no container WEB_APP_1 in stack web\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on every case, so the failing status of one case does not carry over to the next.
    backend->statusFails = c.statusFails;
    auto r = http::MakeRequest("GET", c.target);
    http::ResponseRecorder w;
    stackExec(*ts.server, w, r, c.stack);
    EXPECT_EQ(w.code(), c.status);
    // The expected bodies end in a newline, as http::Error writes them.
    EXPECT_EQ(w.body(), c.body);
  }
}

TEST_F(StackExecTest, ForeignOriginIsRefused) {
  http::DialRefusal refusal;
  http::Headers h;
  h.Set("Origin", "http://evil.example");
  // A refused handshake is only seen as such once the limit ends the wait
  // for more of the answer.
  auto ws = dial("web_app_1", &refusal, h, std::chrono::seconds(1));
  ASSERT_FALSE(ws);
  EXPECT_EQ(refusal.status, 403);
  // Refused at the handshake, before Exec, so no session was ever tracked.
  EXPECT_EQ(trackedCount(), 0u);
}

TEST_F(StackExecTest, RelaysInputSizesAndOutputThenClosesWithoutACloseFrame) {
  auto session = backend->session;
  // Queued before dialing, so the reader sends it as the first message.
  session->output("hello\r\n");
  auto ws = dial("web_app_1");
  ASSERT_TRUE(ws) << ws.error().message();
  auto first = (*ws)->Read();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->type, http::MessageType::kBinary);
  EXPECT_EQ(first->data, "hello\r\n");
  EXPECT_EQ(backend->opts.container, "web_app_1");
  // An empty cmd leaves the choice of command to the engine.
  EXPECT_TRUE(backend->opts.cmd.empty());
  EXPECT_EQ(trackedCount(), 1u);

  ASSERT_TRUE((*ws)->WriteText("0echo hi\n"));
  ASSERT_TRUE((*ws)->WriteBinary("0\x1b[A"));  // the frame type is not looked at
  // "ROWS" in capitals still counts, since member names are compared in lower case.
  ASSERT_TRUE((*ws)->WriteText("1{\"cols\":120,\"ROWS\":40}"));
  ASSERT_TRUE((*ws)->WriteText("1{not json"));          // ignored
  ASSERT_TRUE((*ws)->WriteText("1{\"Cols\":\"80\"}"));  // ignored
  ASSERT_TRUE((*ws)->WriteText("2whatever"));           // ignored
  ASSERT_TRUE((*ws)->WriteText(""));                    // ignored
  ASSERT_TRUE((*ws)->WriteText("0done"));
  // Messages are handled in order on one thread, so once "done" arrives every earlier message has
  // been handled.
  ASSERT_TRUE(session->waitFor([&] { return session->input_.ends_with("done"); }));
  // The leading "0" is stripped; size messages and ignored ones add nothing to the input.
  EXPECT_EQ(session->input(), "echo hi\n\x1b[Adone");
  // Only the one well-formed size reached Resize; bad JSON and the string "80" were dropped.
  EXPECT_EQ(session->sizes(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{120, 40}}));

  // The shell exits normally: the rest of its output, then the connection
  // ends without a close frame.
  session->output(std::string(2000, 'x'));
  session->end();
  std::string rest;
  for (;;) {
    auto m = (*ws)->Read();
    if (!m) break;
    rest += m->data;
  }
  EXPECT_EQ(rest, std::string(2000, 'x'));
  // A close code of 0 means the connection ended with no close frame.
  EXPECT_EQ((*ws)->closeCode(), 0) << "a close frame came: " << (*ws)->closeReason();
  ASSERT_TRUE(session->waitFor([&] { return session->closes_ >= 1; }));
  // Removal happens after the handler's threads end, so this polls up to 1000 times 5 ms for it.
  for (int i = 0; i < 1000 && trackedCount() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(trackedCount(), 0u);
}

TEST_F(StackExecTest, ClientLeavingClosesTheSession) {
  auto session = backend->session;
  {
    // Leaving the scope destroys the client socket; the route's read fails, and the route closes
    // the session.
    auto ws = dial("web_db_1");
    ASSERT_TRUE(ws) << ws.error().message();
    ASSERT_TRUE((*ws)->WriteText("0x"));
    ASSERT_TRUE(session->waitFor([&] { return session->input_ == "x"; }));
  }
  EXPECT_TRUE(session->waitFor([&] { return session->closes_ >= 1; }));
}

// A shell opened with a session lasts no longer than the session: signing
// out everywhere closes it, though the browser's socket stays open.
TEST_F(StackExecTest, EndedSessionClosesTheTerminal) {
  auto session = backend->session;
  auto ws = dial("web_db_1");
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_TRUE((*ws)->WriteText("0x"));
  ASSERT_TRUE(session->waitFor([&] { return session->input_ == "x"; }));
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(sessionCtx);
    // Cancelling the recorded context fires the route's OnDone callback, which aborts the socket.
    sessionCtx->Cancel();
  }
  ASSERT_TRUE(session->waitFor([&] { return session->closes_ >= 1; }));
  // The socket is gone too: a read ends instead of waiting.
  for (;;) {
    auto m = (*ws)->Read();
    if (!m) break;
  }
}

TEST_F(StackExecTest, ImageWithoutAShellClosesWith4001) {
  auto session = backend->session;
  // Short, quick output that says "not found" and "/bin/sh": the route takes it for an image
  // without a shell.
  session->output("exec: \"/bin/sh\": stat /bin/sh: no such file or directory: not found\r\n");
  session->end();
  auto ws = dial("web_app_1");
  ASSERT_TRUE(ws) << ws.error().message();
  std::vector<http::Message> got;
  for (;;) {
    auto m = (*ws)->Read();
    if (!m) break;
    got.push_back(*m);
  }
  // The shell's output as binary, then the notice as text, then the 4001 close.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, http::MessageType::kBinary);
  EXPECT_EQ(got[1].type, http::MessageType::kText);
  EXPECT_EQ(got[1].data, "\r\nThis image has no shell, so there is nothing to open here.\r\n");
  EXPECT_EQ((*ws)->closeCode(), 4001);
  EXPECT_EQ((*ws)->closeReason(), "no shell");
}

TEST_F(StackExecTest, SlowClientLosesOutputAndIsToldHowMuch) {
  auto session = backend->session;
  // Far more than the socket buffers and the 256-chunk queue hold while the
  // client reads nothing.
  constexpr int kChunks = 4000;
  const std::string chunk(8192, 'y');
  // 4000 chunks of 8192 bytes, 32768000 bytes in all, queued before the dial.
  for (int i = 0; i < kChunks; ++i) session->output(chunk);
  auto ws = dial("web_app_1");
  ASSERT_TRUE(ws) << ws.error().message();
  // Let the reader run through everything before the client reads at all.
  ASSERT_TRUE(session->waitFor([&] { return session->out_.empty(); }));
  session->end();
  std::size_t shown = 0;
  std::vector<std::string> notices;
  for (;;) {
    auto m = (*ws)->Read();
    if (!m) break;
    // Notices are told apart by the prefix dropNotice writes.
    if (m->data.starts_with("\r\n\x1b[33m")) {
      notices.push_back(m->data);
    } else {
      shown += m->data.size();
    }
  }
  // Less than everything arrived, because the full queue refused chunks.
  EXPECT_LT(shown, static_cast<std::size_t>(kChunks) * chunk.size());
  ASSERT_FALSE(notices.empty());
  EXPECT_NE(notices.back().find("[quorl: output too fast to stream -- "), std::string::npos);
}

TEST_F(StackExecTest, StaleServiceClosesWith4002AndACleanReason) {
  // The text contains "no such file or directory", so the route runs the stale check.
  backend->execError = Error(
      "exec start: HTTP/1.1 500 Internal Server Error: "
      "fork/exec /usr/local/bin/conmon: no such file or directory");
  // 116 ASCII bytes, then characters of two bytes: byte 117 falls inside one.
  std::string detail = std::string(116, 'a') + "ééééé";
  bool woken = false;
  podmanStale = [&](const ContextPtr&) {
    return StaleCheck{true, "warn", detail, "service podman_service restart"};
  };
  wakeConditions = [&] { woken = true; };
  auto ws = dial("web_app_1");
  ASSERT_TRUE(ws) << ws.error().message();
  auto m = (*ws)->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, http::MessageType::kText);
  EXPECT_EQ(m->data, "exec failed: " + backend->execError->message() + "\r\n");
  // Nothing follows the error text: the close comes straight after it.
  EXPECT_FALSE((*ws)->Read());
  EXPECT_EQ((*ws)->closeCode(), 4002);
  EXPECT_EQ((*ws)->closeReason(), std::string(116, 'a') + "...");
  EXPECT_TRUE(woken);
  // Exec failed before any tracking, so nothing was tracked.
  EXPECT_EQ(trackedCount(), 0u);
}

TEST_F(StackExecTest, OtherExecFailuresSendTheHint) {
  struct Case {
    const char* name;
    std::string error;
    StaleCheck check;
    std::string hint;
  };
  // The first three cases get an empty hint, which still arrives as an empty text message.
  const std::vector<Case> cases = {
      {"unrelated error",
       "exec create: 409 Conflict: container is not running",
       {true, "warn", "old", "service podman_service restart"},
       ""},
      {"check is fine", "no such file or directory", {true, "ok", "", ""}, ""},
      {"no such check", "no such file or directory", {false, "", "", ""}, ""},
      // A warning without a detail cannot make a close reason: the hint.
      {"warning without detail",
       "no such file or directory",
       {true, "warn", "", "service podman_service restart\nservice podman_service status"},
       "\r\npodman's API service is out of date: .\r\nFix, as root:\r\n  service "
       "podman_service restart\r\n  service podman_service status\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend->execError = Error(c.error);
    podmanStale = [&](const ContextPtr&) { return c.check; };
    auto ws = dial("web_app_1");
    ASSERT_TRUE(ws) << ws.error().message();
    auto first = (*ws)->Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data, "exec failed: " + c.error + "\r\n");
    auto second = (*ws)->Read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data, c.hint);
    EXPECT_FALSE((*ws)->Read());
    // A hint, even an empty one, ends the connection with no close frame.
    EXPECT_EQ((*ws)->closeCode(), 0) << "a close frame came: " << (*ws)->closeReason();
  }
}

TEST(StackExecHelpers, CloseReasonStaysValidUtf8) {
  struct Case {
    std::string in, want;
  };
  // A € of three bytes at 115..117 moves the cut back to 115; at 114..116 the cut at 117 lands on
  // a 'b' and keeps the whole €.
  const std::vector<Case> cases = {
      {"podman 4.3 since 10:00", "podman 4.3 since 10:00"},
      {std::string(120, 'a'), std::string(120, 'a')},
      {std::string(121, 'a'), std::string(117, 'a') + "..."},
      {std::string(116, 'a') + "é" + std::string(10, 'b'), std::string(116, 'a') + "..."},
      {std::string(115, 'a') + "€" + std::string(10, 'b'), std::string(115, 'a') + "..."},
      {std::string(114, 'a') + "€" + std::string(10, 'b'), std::string(114, 'a') + "€..."},
  };
  for (const auto& c : cases) EXPECT_EQ(closeReason(c.in), c.want) << c.in;
}

TEST(StackExecHelpers, NoShellOutput) {
  using namespace std::chrono_literals;
  struct Case {
    std::string head;
    std::int64_t total;
    Clock::Duration elapsed;
    bool want;
  };
  // "sh: foo: not found" says "not found" but neither "executable" nor "/bin/sh"; the 1024-byte
  // and 5s limits are inclusive, one more byte or millisecond fails.
  const std::vector<Case> cases = {
      {"exec: /bin/sh: not found", 24, 100ms, true},
      {"Executable file `/bin/sh` NOT FOUND in $PATH", 44, 1s, true},
      {"sh: foo: not found", 18, 100ms, false},
      {"exec: /bin/sh: not found", 1025, 100ms, false},
      {"exec: /bin/sh: not found", 24, 5s + 1ms, false},
      {"exec: /bin/sh: not found", 1024, 5s, true},
      {"", 0, 0s, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(noShellOutput(c.head, c.total, c.elapsed), c.want) << c.head;
}

TEST(StackExecHelpers, DropNotice) {
  // 524288 / 1048576 is 0.5; the figure always shows one decimal, so 3 MiB reads 3.0.
  EXPECT_EQ(dropNotice(524288),
            "\r\n\x1b[33m[quorl: output too fast to stream -- 0.5 MB skipped]\x1b[0m\r\n");
  EXPECT_EQ(dropNotice(3 * 1048576),
            "\r\n\x1b[33m[quorl: output too fast to stream -- 3.0 MB skipped]\x1b[0m\r\n");
}

}  // namespace
}  // namespace quorl::daemon
