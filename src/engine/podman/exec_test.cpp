/*
 * Tests OpenExec and ApiExecSession against ExecPod, an in-process libpod server on a Unix socket,
 * with a FakeRunner answering ps. ExecPod records requests, create bodies and the start request
 * under mu. Its start handler hijacks the connection, writes a 101 with extra bytes and reads once
 * what the session writes. It then holds the stream open until the test sets streamDone, so tests
 * that reach the start set it to free the handler. The cases cover the upgraded stream, the create
 * body, errors before streaming, the resize query, Close from another thread, and reaping.
 */
#include "engine/podman/exec.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "engine/podman/fake_libpod_test.h"
#include "hostexec/fake_runner.h"

namespace quorl::podman {
namespace {

using hostexec::FakeRunner;

// A libpod stand-in for exec: records what it was sent and answers create,
// start (upgraded to a raw stream, or a plain status), inspect and resize.
struct ExecPod {
  std::mutex mu;                      // guards the fields below
  std::vector<std::string> requests;  // "METHOD /path?query"
  std::vector<nlohmann::json> createBodies;
  std::string startBody;
  std::string startUpgrade;
  std::string received;  // what the session wrote on the upgraded stream

  // What the answers say.
  int createStatus = 201;
  std::string createAnswer = R"({"Id":"0123abcdef"})";
  int startStatus = 101;                           // anything else: a plain answer
  std::string startExtra = "hello from sh\r\n$ ";  // sent with the 101's headers
  // The default inspection says not running, so Close kills nothing and only the tag sweep runs.
  std::string inspect = R"({"Running":false,"Pid":0})";
  std::promise<void> streamDone;  // set by the test to end the raw stream

  // pod is declared last, so it is constructed after and destroyed before the fields serve
  // touches.
  FakeLibpod pod{[this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }};

  void serve(http::ResponseWriter& w, http::Request& r) {
    // The body is read, up to 1 MiB, before answering; a failed read counts as empty.
    auto body = r.ReadBody(1 << 20);
    std::string path = r.path();
    {
      std::lock_guard lock(mu);
      requests.push_back(r.method() + " " + path +
                         (r.rawQuery().empty() ? "" : "?" + r.rawQuery()));
    }
    // Any POST ending in /exec is a create. createStatus and createAnswer apply only to the first,
    // so the reap helper's create gets 201 and the Id feed.
    if (path.ends_with("/exec") && r.method() == "POST") {
      std::lock_guard lock(mu);
      createBodies.push_back(nlohmann::json::parse(body.value_or(""), nullptr, false));
      w.WriteHeader(createBodies.size() == 1 ? createStatus : 201);
      (void)w.Write(createBodies.size() == 1 ? createAnswer : R"({"Id":"feed"})");
      return;
    }
    if (path.ends_with("/start")) {
      {
        std::lock_guard lock(mu);
        startBody = body.value_or("");
        startUpgrade = r.headers().Get("Upgrade");
      }
      // A startStatus other than 101, or the start of the helper exec feed, gets a plain answer
      // (200 in place of 101) with no upgrade.
      if (startStatus != 101 || path.find("/feed/") != std::string::npos) {
        w.WriteHeader(startStatus == 101 ? 200 : startStatus);
        return;
      }
      // Hijack takes the raw connection, so the handler can write the 101 itself and keep the
      // socket as a byte stream.
      auto conn = w.Hijack();
      ASSERT_TRUE(conn.has_value());
      std::string head =
          "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
          "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n" +
          startExtra;
      ASSERT_EQ(::write(conn->fd(), head.data(), head.size()), static_cast<ssize_t>(head.size()));
      char buf[256];
      // One read records the session's first write; the test waits for it before ending the
      // stream.
      ssize_t n = ::read(conn->fd(), buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lock(mu);
        received.assign(buf, static_cast<std::size_t>(n));
      }
      // The connection stays open until streamDone is set or 10 seconds pass; returning then ends
      // the stream, which the session's next Read reports as EOF.
      streamDone.get_future().wait_for(std::chrono::seconds(10));
      return;
    }
    // GET exec/<id>/json, the inspection reap makes, gets the configured inspect body with the
    // default status.
    if (path.ends_with("/json")) {
      std::lock_guard lock(mu);
      (void)w.Write(inspect);
      return;
    }
    // Everything else, resize included, gets 201 with no body.
    w.WriteHeader(201);
  }

  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return requests;
  }
};

// A runner that answers every ps with nothing found, unless told otherwise.
ExecHost quietHost(FakeRunner& runner, std::vector<std::pair<std::int64_t, int>>* kills = nullptr) {
  // Every command without an Expect gets empty output, so runsArgv0 finds no match unless a test
  // sets one.
  runner.SetHandler([](const FakeRunner::Call&) { return FakeRunner::Ok(""); });
  ExecHost host;
  host.runner = &runner;
  host.reap.runner = &runner;
  host.reap.procDir = "";  // the sweep through ps, which the runner answers
  // Given kills, the hook records each (pid, signal). It always reports success, so no real
  // process is signalled.
  host.kill = [kills](std::int64_t pid, int sig) {
    if (kills) kills->emplace_back(pid, sig);
    return 0;
  };
  return host;
}

TEST(ExecTest, UpgradedStreamDeliversBytesThatCameWithTheHeaders) {
  ExecPod p;
  FakeRunner runner;
  // An empty cmd makes OpenExec run /bin/sh, hence argv0 "sh".
  auto s = OpenExec(Context::Background(), p.pod.socket(), {.container = "web_app_1", .cmd = {}},
                    quietHost(runner));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->execID(), "0123abcdef");
  EXPECT_EQ((*s)->argv0(), "sh");

  char buf[8192];
  // The first Read returns exactly the startExtra bytes that came with the 101 headers, without
  // touching the socket.
  auto n = (*s)->Read(buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "hello from sh\r\n$ ");
  auto w = (*s)->Write("echo hello\n");
  ASSERT_TRUE(w);
  // Write reports every byte written: 11 for "echo hello\n".
  EXPECT_EQ(*w, 11u);

  // The server sees the input, then ends the stream: the next Read says so.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(p.mu);
      if (!p.received.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop above waits up to 5 seconds (500 times 10 ms) for the server's read, so the stream is
  // not ended before the input arrives.
  p.streamDone.set_value();
  auto end = (*s)->Read(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrorKind::kEof));

  {
    std::lock_guard lock(p.mu);
    EXPECT_EQ(p.received, "echo hello\n");
    EXPECT_EQ(p.startBody, R"({"Tty":true})");
    EXPECT_EQ(p.startUpgrade, "tcp");
    ASSERT_EQ(p.createBodies.size(), 1u);
    const auto& c = p.createBodies[0];
    EXPECT_EQ(c["Cmd"], nlohmann::json({"/bin/sh"}));
    EXPECT_EQ(c["Tty"], true);
    EXPECT_EQ(c["AttachStdin"], true);
    ASSERT_EQ(c["Env"].size(), 2u);
    EXPECT_EQ(c["Env"][0], "TERM=xterm-256color");
    EXPECT_EQ(c["Env"][1], (*s)->shellEnv());
  }
  EXPECT_TRUE((*s)->shellEnv().starts_with("QUORL_SHELL="));
  // The shell tag is the prefix followed by 16 characters.
  EXPECT_EQ((*s)->shellEnv().size(), std::string("QUORL_SHELL=").size() + 16);
  auto reqs = p.seen();
  ASSERT_GE(reqs.size(), 2u);
  // Recorded paths carry the client's API prefix /v4.0.0/libpod/.
  EXPECT_EQ(reqs[0], "POST /v4.0.0/libpod/containers/web_app_1/exec");
  EXPECT_EQ(reqs[1], "POST /v4.0.0/libpod/exec/0123abcdef/start");
  EXPECT_TRUE((*s)->Close());
}

TEST(ExecTest, Argv0IsTheBaseNameOfTheCommand) {
  ExecPod p;
  FakeRunner runner;
  auto s = OpenExec(Context::Background(), p.pod.socket(),
                    {.container = "c", .cmd = {"/usr/local/bin/bash", "-l"}}, quietHost(runner));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->argv0(), "bash");
  p.streamDone.set_value();
  (void)(*s)->Close();
}

TEST(ExecTest, FailuresBeforeTheStreamRuns) {
  struct Case {
    const char* name;
    int createStatus;
    std::string createAnswer;
    int startStatus;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"start refused", 201, R"({"Id":"ab12"})", 404, "exec start: HTTP/1.1 404 Not Found"},
      {"start fails", 201, R"({"Id":"ab12"})", 500,
       "exec start: HTTP/1.1 500 Internal Server Error"},
      {"create refused", 404, "no such container\n", 101,
       "exec create: 404 Not Found: no such container"},
      {"no id", 201, R"({"Id":""})", 101, R"(exec create: bad response: {"Id":""})"},
      {"not json", 200, "<html>", 101, "exec create: bad response: <html>"},
      // An ID that would end the hand-written request line early.
      {"id not hex", 201, R"({"Id":"ab12/start HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET /x"})", 101,
       "exec create: bad exec id \"ab12/start HTTP/1.1\\r\\nX-Evil: 1\\r\\n\\r\\nGET /x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecPod p;
    p.createStatus = c.createStatus;
    p.createAnswer = c.createAnswer;
    p.startStatus = c.startStatus;
    FakeRunner runner;
    auto s = OpenExec(Context::Background(), p.pod.socket(), {.container = "c", .cmd = {}},
                      quietHost(runner));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
    // Set in every case so no start handler is left waiting.
    p.streamDone.set_value();
    // startStatus 101 marks the cases that fail at create, which must never have sent a /start
    // request.
    if (c.startStatus == 101) {
      for (const auto& r : p.seen()) EXPECT_EQ(r.find("/start"), std::string::npos) << r;
    }
  }
}

TEST(ExecTest, CreateWithoutAService) {
  ExecPod p;
  FakeRunner runner;
  // Nothing listens at this path, so the create request fails in transport, reported under the
  // exec create prefix.
  auto s = OpenExec(Context::Background(), p.pod.dir() + "/gone.sock",
                    {.container = "c", .cmd = {}}, quietHost(runner));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("exec create: ")) << s.error().message();
}

TEST(ExecTest, StatusCodeOfTheStatusLine) {
  EXPECT_EQ(statusCode("HTTP/1.1 101 UPGRADED\r\n"), 101);
  EXPECT_EQ(statusCode("HTTP/1.1 200 OK"), 200);
  EXPECT_EQ(statusCode("HTTP/1.1"), 0);
  EXPECT_EQ(statusCode("HTTP/1.1 abc"), 0);
  EXPECT_EQ(statusCode(""), 0);
  EXPECT_TRUE(validExecID("0123456789abcdefABCDEF"));
  EXPECT_FALSE(validExecID(""));
  EXPECT_FALSE(validExecID("ab cd"));
  EXPECT_FALSE(validExecID("ab%2F"));
}

TEST(ExecTest, ResizeSendsRowsAsHeightAndColumnsAsWidth) {
  ExecPod p;
  FakeRunner runner;
  auto s = OpenExec(Context::Background(), p.pod.socket(), {.container = "c", .cmd = {}},
                    quietHost(runner));
  ASSERT_TRUE(s) << s.error().message();
  // Resize takes columns first (120, 40); the query must carry h=40 and w=120.
  EXPECT_TRUE((*s)->Resize(120, 40));
  auto reqs = p.seen();
  EXPECT_EQ(reqs.back(), "POST /v4.0.0/libpod/exec/0123abcdef/resize?h=40&w=120");
  p.streamDone.set_value();
  (void)(*s)->Close();
}

TEST(ExecTest, CloseEndsAReadOnAnotherThread) {
  ExecPod p;
  // With no extra bytes, the Read below blocks on the socket, so only Close can end it.
  p.startExtra = "";
  FakeRunner runner;
  auto s = OpenExec(Context::Background(), p.pod.socket(), {.container = "c", .cmd = {}},
                    quietHost(runner));
  ASSERT_TRUE(s) << s.error().message();
  auto reading = std::async(std::launch::async, [&] {
    char buf[64];
    return (*s)->Read(buf);
  });
  // Close's shutdown wakes the blocked Read on the other thread, which then fails.
  EXPECT_TRUE((*s)->Close());
  auto got = reading.get();
  EXPECT_FALSE(got);
  // A second close reports the connection as closed and reaps again.
  EXPECT_FALSE((*s)->Close());
  // After Close, Write fails on the closed flag without touching the descriptor.
  EXPECT_FALSE((*s)->Write("x"));
  p.streamDone.set_value();
}

TEST(ExecTest, CloseReapsTheShellAndEveryTaggedProcess) {
  struct Case {
    const char* name;
    std::string inspect;
    std::string psCommand;  // what `ps -o command= -p 4242` shows
    bool hostKill;          // killed from the host
    bool helper;            // podman asked to kill inside the container
  };
  // In the first case ps shows -sh, matching argv0, so the host kill is used. In the second, nginx
  // holds the pid, so the helper exec kills it inside the container. A stopped exec, pid 1 and a
  // non-JSON inspection kill nothing.
  const std::vector<Case> cases = {
      {"login shell on the host", R"({"Running":true,"Pid":4242})", "-sh\n", true, false},
      {"number reused by another program", R"({"Running":true,"Pid":4242})",
       "/usr/sbin/nginx -g daemon\n", false, true},
      {"not running", R"({"Running":false,"Pid":4242})", "-sh\n", false, false},
      {"pid 1", R"({"Running":true,"Pid":1})", "-sh\n", false, false},
      {"bad answer", "oops", "-sh\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecPod p;
    p.inspect = c.inspect;
    FakeRunner runner;
    std::vector<std::pair<std::int64_t, int>> kills;
    ExecHost host = quietHost(runner, &kills);
    // Only ps for pid 4242 answers with the case's command; every other call keeps quietHost's
    // empty output.
    runner.Expect({"ps", "-o", "command=", "-p", "4242"}, FakeRunner::Ok(c.psCommand));
    auto s =
        OpenExec(Context::Background(), p.pod.socket(), {.container = "web 1", .cmd = {}}, host);
    ASSERT_TRUE(s) << s.error().message();
    p.streamDone.set_value();
    EXPECT_TRUE((*s)->Close());

    EXPECT_EQ(kills.size(), c.hostKill ? 1u : 0u);
    if (c.hostKill && !kills.empty()) {
      EXPECT_EQ(kills[0], std::make_pair(std::int64_t{4242}, SIGKILL));
    }
    auto reqs = p.seen();
    bool helperStarted = false;
    for (const auto& r : reqs) {
      if (r == "POST /v4.0.0/libpod/exec/feed/start") helperStarted = true;
    }
    EXPECT_EQ(helperStarted, c.helper);
    if (c.helper) {
      std::lock_guard lock(p.mu);
      ASSERT_EQ(p.createBodies.size(), 2u);
      EXPECT_EQ(p.createBodies[1], nlohmann::json::parse(R"({"Cmd":["kill","-9","4242"]})"));
      // The container name holds a space, which comes back unescaped in the recorded path. The
      // helper's create is the second-to-last request, just before its start.
      EXPECT_EQ(reqs[reqs.size() - 2], "POST /v4.0.0/libpod/containers/web 1/exec");
    }
    // The tag-based sweep always runs last.
    auto lines = runner.CommandLines();
    ASSERT_FALSE(lines.empty());
    // The last command is the tag sweep's ps listing, run even when nothing was killed.
    EXPECT_TRUE(lines.back().starts_with("/bin/ps -ax -e")) << lines.back();
  }
}

}  // namespace
}  // namespace quorl::podman
