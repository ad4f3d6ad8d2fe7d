// Start-on-boot scenarios on a scripted engine: what is started, skipped,
// cleared and finished, and the one outcome line per stack.
#include "daemon/boot_start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/pipe.h"
#include "daemon/fake_backend.h"
#include "daemon/server.h"
#include "daemon/test_support.h"

namespace quorl::daemon {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedBackend;
using testing::TestServer;

// The shared scripted engine as start-on-boot meets a host's engine: up
// brings a stack to running, down stops it, and it takes restart policies
// and restarts what exits.
void scriptForBoot(ScriptedBackend& e) {
  // Each action maps to the output lines the engine echoes for it, and stateAfter gives the state
  // a stack reports once that action has run; an "up" therefore leaves a stack "running" unless a
  // test overrides the entry.
  e.script = {{"up", {"$ podman compose up -d\n"}}, {"down", {"$ podman compose down\n"}}};
  e.stateAfter = {{"up", "running"}, {"down", "stopped"}};
  engine::Capabilities c;
  // All four restart policies are accepted and restartOnExit is set, so the boot policy reads
  // per-service restart settings from the compose file rather than a stack-wide value (see the
  // bootRestarts test below).
  c.restartPolicies = {"unless-stopped", "always", "on-failure", "no"};
  c.restartOnExit = true;
  e.capabilities = c;
}

// Each call builds a fresh engine, so calls recorded in one scenario never leak into the next.
std::shared_ptr<ScriptedBackend> bootEngine() {
  auto e = std::make_shared<ScriptedBackend>();
  scriptForBoot(*e);
  return e;
}

// An engine that starts its own stacks at boot.
class SettlingBackend : public ScriptedBackend, public engine::BootSettler {
 public:
  // Scripting happens in the constructor, so this engine behaves like bootEngine() and differs
  // only in also being a BootSettler.
  SettlingBackend() { scriptForBoot(*this); }
  // Records "settle" in the same call list as status and up, which lets a test check where
  // settling falls relative to the status queries.
  quorl::Status BootSettle(const ContextPtr&) override {
    std::lock_guard lk(mu);
    calls.push_back("settle");
    return Ok();
  }
};

// Answers hostBooted() with a fixed value, so a test picks "host just booted" or "daemon restarted
// alone" without touching a marker file.
class FixedBoot : public BootPolicy {
 public:
  explicit FixedBoot(bool booted) : booted_(booted) {}
  bool hostBooted() override { return booted_; }

 private:
  bool booted_;
};

// Captures every log line through the log sink, so tests can assert on the exact start-on-boot
// lines.
class BootStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSink([this](std::string_view l) {
      std::lock_guard lk(logMu_);
      // The first 20 characters and the final one are cut. For a 22-character line made of a
      // 20-character stamp plus "x\n", substr(20, 1) leaves "x".
      log_.emplace_back(l.substr(20, l.size() - 21));  // date and newline dropped
    });
  }
  void TearDown() override { SetLogSink({}); }

  // Replaces any earlier TestServer, so the loop in the restart-policy test gets a new server and
  // stack store for each case.
  TestServer& server(std::vector<engine::Descriptor> engines) {
    ts_ = std::make_unique<TestServer>(std::move(engines));
    return *ts_;
  }
  // A stack with a web service (restart as given, none when empty).
  void addStack(const std::string& name, const std::string& desired, const std::string& restart,
                const std::string& engineName = "podman",
                std::optional<stack::Failure> failure = std::nullopt) {
    stack::Stack st;
    st.name = name;
    st.compose = "services:\n  web:\n    image: localhost/busybox:test\n";
    // With restart empty, no restart key is written, so the service has no policy at all. This is
    // the "" case in the policy table.
    if (!restart.empty()) st.compose += "    restart: " + restart + "\n";
    ASSERT_TRUE(ts_->manager->Save(st));
    stack::State state;
    state.desired_state = desired;
    state.engine = engineName;
    state.last_failure = failure;
    ASSERT_TRUE(ts_->manager->SaveState(name, state));
  }
  // A missing or unreadable state fails the test through EXPECT and then returns a default State,
  // so later field checks still run instead of crashing.
  stack::State stateOf(const std::string& name) {
    auto s = ts_->manager->LoadState(name);
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : stack::State{};
  }
  // Runs the pass on the calling thread through run(), so it returns only when every stack has
  // been handled. A null remove lets BootStarter fall back to its default remover.
  void runPass(bool booted, ops::OpLocks& locks, StackRemover remove = nullptr) {
    BootStarter boot(*ts_->server, BootOptions{.clock = &clock_,
                                               .locks = &locks,
                                               .policy = std::make_shared<FixedBoot>(booted),
                                               .remove = std::move(remove)});
    boot.run();
  }
  // Keeps only lines that start with "start-on-boot:", so other daemon logging does not disturb
  // the exact-match checks.
  std::vector<std::string> bootLines() {
    std::lock_guard lk(logMu_);
    std::vector<std::string> out;
    for (const auto& l : log_) {
      if (l.starts_with("start-on-boot:")) out.push_back(l);
    }
    return out;
  }

  // The fake clock drives both the operation locks and the pass's limits, so timeouts happen only
  // when a test advances it.
  FakeClock clock_;
  std::unique_ptr<TestServer> ts_;
  std::mutex logMu_;  // guards log_
  std::vector<std::string> log_;
};

// Both stacks already run, so the pass only queries status. It clears a's failure because that
// failure's action is "start on boot", keeps b's "up" failure, and logs nothing.
TEST_F(BootStartTest, RunningStackIsLeftAloneAndOnlyItsBootFailureCleared) {
  auto engine = bootEngine();
  server({testing::fakeDescriptor("podman", true, engine)});
  const stack::Failure bootFail{"start on boot", {}, "port taken"};
  const stack::Failure upFail{"up", {}, "pull failed"};
  addStack("a", "running", "", "podman", bootFail);
  addStack("b", "running", "", "podman", upFail);
  engine->states = {{"a", "running"}, {"b", "running"}};
  ops::OpLocks locks(clock_);
  runPass(true, locks);

  // No up or down reaches the engine: a stack that is already running gets one status query and
  // nothing more.
  EXPECT_EQ(engine->callsSoFar(), (std::vector<std::string>{"status a", "status b"}));
  EXPECT_FALSE(stateOf("a").last_failure);
  ASSERT_TRUE(stateOf("b").last_failure);
  EXPECT_EQ(stateOf("b").last_failure->action, "up");
  EXPECT_TRUE(bootLines().empty()) << bootLines()[0];
}

// What each restart policy does to a stack that is not running, after a host
// boot and after a daemon restart alone.
TEST_F(BootStartTest, RestartPoliciesAfterBootAndAfterRestart) {
  struct Case {
    std::string desired, restart;
    bool booted;
    bool started;
    std::string desiredAfter;
    std::string line;  // the decision's log line, "" for none
  };
  // Each row is desired state, restart policy, booted, then whether up runs, the desired state
  // afterwards, and the expected log line. For example, "running" with "no" after a boot is not
  // started and has its desired state turned to "stopped". After a restart alone, the same stack
  // is left at "running" and no line is logged.
  const std::vector<Case> cases = {
      {"stopped", "always", true, true, "running",
       "start-on-boot: s: stopped, but its restart policy is always"},
      {"stopped", "always", false, false, "stopped", ""},
      {"stopped", "unless-stopped", true, false, "stopped", ""},
      {"running", "no", true, false, "stopped",
       "start-on-boot: s: not started, its restart policy is no"},
      {"running", "no", false, false, "running", ""},
      {"running", "", true, true, "running", ""},
      {"running", "on-failure:3", false, true, "running", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desired + " " + c.restart + (c.booted ? " booted" : " restarted"));
    auto engine = bootEngine();
    server({testing::fakeDescriptor("podman", true, engine)});
    {
      // The log is cleared under its mutex, so each case sees only its own lines.
      std::lock_guard lk(logMu_);
      log_.clear();
    }
    addStack("s", c.desired, c.restart);
    ops::OpLocks locks(clock_);
    runPass(c.booted, locks);
    auto calls = engine->callsSoFar();
    // Counts "up s" calls, not the whole call list, because every case also queries status first.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "up s"), c.started ? 1 : 0);
    EXPECT_EQ(stateOf("s").desired_state, c.desiredAfter);
    std::vector<std::string> want;
    if (!c.line.empty()) want.push_back(c.line);
    // Whenever up runs, the decision line (if any) comes first and the "brought up" line last, and
    // nothing else is logged.
    if (c.started) want.push_back("start-on-boot: brought up s");
    EXPECT_EQ(bootLines(), want);
  }
}

// A stack left at "deleting" has its delete finished before any status query: the call order is
// down, then status, and its stack folder is gone afterwards.
TEST_F(BootStartTest, DeletingStackIsFinishedBeforeAnyStatus) {
  auto engine = bootEngine();
  server({testing::fakeDescriptor("podman", true, engine)});
  addStack("gone", "deleting", "");
  ops::OpLocks locks(clock_);
  runPass(false, locks);

  EXPECT_EQ(engine->callsSoFar(), (std::vector<std::string>{"down gone", "status gone"}));
  EXPECT_FALSE(std::filesystem::exists(ts_->root + "/stacks/gone"));
  EXPECT_EQ(bootLines(), (std::vector<std::string>{
                             "start-on-boot: gone: finished a delete that a restart cut short "
                             "(its app data, if any, is kept)"}));
}

// The custom remover always answers 409. Only "gone" reaches it: "busydel" is locked and gets
// neither a removal nor a line, and "busy" is locked, so it gets a status query but no bring-up
// and no line.
TEST_F(BootStartTest, DeleteThatFailsIsLoggedAndBusyStacksAreSkippedSilently) {
  auto engine = bootEngine();
  server({testing::fakeDescriptor("podman", true, engine)});
  addStack("gone", "deleting", "");
  addStack("busy", "running", "");
  addStack("busydel", "deleting", "");
  ops::OpLocks locks(clock_);
  // These holds stay alive until the test ends, so the pass finds both stack locks taken for its
  // whole run.
  ops::StackHold h1 = locks.lockStack("busy");
  ops::StackHold h2 = locks.lockStack("busydel");
  int removals = 0;
  runPass(false, locks, [&](const ContextPtr&, const std::string& name) {
    ++removals;
    return RemoveOutcome{409, name + " still has running containers"};
  });
  // Exactly one removal shows that a locked stack under delete is skipped, not retried.
  EXPECT_EQ(removals, 1);
  EXPECT_EQ(engine->callsSoFar(), (std::vector<std::string>{"status busy"}));
  EXPECT_EQ(bootLines(), (std::vector<std::string>{
                             "start-on-boot: gone: finishing its delete: gone still has running "
                             "containers"}));
}

TEST_F(BootStartTest, ErrorLineIsDidNotComeUpAndRecordedAsStartOnBoot) {
  auto engine = bootEngine();
  // An "[error] " output line during up becomes the failure message with its prefix dropped. The
  // test expects "web exited with code 1" both in the log and in last_failure.
  engine->script["up"] = {"$ podman compose up -d\n", "[error] web exited with code 1\n"};
  // The stack ends "partial", yet the error line wins. The expected outcome is "did not come up",
  // not the partial wording used in the next test.
  engine->stateAfter["up"] = "partial";
  server({testing::fakeDescriptor("podman", true, engine)});
  addStack("s", "running", "");
  ops::OpLocks locks(clock_);
  runPass(true, locks);

  EXPECT_EQ(bootLines(),
            (std::vector<std::string>{"start-on-boot: s did not come up: web exited with code 1"}));
  auto f = stateOf("s").last_failure;
  ASSERT_TRUE(f);
  EXPECT_EQ(f->action, "start on boot");
  EXPECT_EQ(f->message, "web exited with code 1");
  // A second lock on "s" succeeds only if the pass released its hold after the failed bring-up.
  EXPECT_TRUE(locks.lockStack("s")) << "the lock was not released";
}

TEST_F(BootStartTest, OutcomeLinesForPartialAndMissingEngine) {
  auto engine = bootEngine();
  // A clean up that ends "partial" logs "is partial after its bring-up". The second stack names an
  // engine the server was not given, and its up fails with a line naming that engine.
  engine->stateAfter["up"] = "partial";
  server({testing::fakeDescriptor("podman", true, engine)});
  addStack("half", "running", "");
  addStack("jail", "running", "", "appjail");
  ops::OpLocks locks(clock_);
  runPass(false, locks);

  auto lines = bootLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "start-on-boot: half is partial after its bring-up");
  EXPECT_TRUE(lines[1].starts_with("start-on-boot: up jail: ")) << lines[1];
  EXPECT_NE(lines[1].find("appjail"), std::string::npos) << lines[1];
  // The lock must be freed even when the engine is missing.
  EXPECT_TRUE(locks.lockStack("jail")) << "the lock was not released";
}

TEST_F(BootStartTest, GivesUpAfterTenMinutes) {
  auto engine = bootEngine();
  // hang makes the engine's calls block until their context ends, so only the stack limit can end
  // the pass.
  engine->hang = true;
  engine->states = {{"slow", "stopped"}};
  server({testing::fakeDescriptor("podman", true, engine)});
  addStack("slow", "running", "");
  ops::OpLocks locks(clock_);
  // The pass runs on its own thread because it blocks. The test thread drives the clock meanwhile.
  std::thread pass([&] { runPass(false, locks); });
  // The pass waits on two limits: the stack's and the engine's own.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // booting() is true while the pass runs and false once it has returned, as the check after join
  // shows.
  EXPECT_TRUE(ts_->server->booting());
  // Advancing by kStackLimit (600 s) expires the stack's limit. The log shows it as "10m", with
  // the state now reported as unknown.
  clock_.Advance(BootStarter::kStackLimit);
  pass.join();
  EXPECT_FALSE(ts_->server->booting());
  EXPECT_EQ(bootLines(),
            (std::vector<std::string>{"start-on-boot: slow: gave up after 10m (now unknown)"}));
}

// Two stacks use the settling engine, yet "settle" is recorded once, ahead of both of its status
// queries. The other engine never sees a settle.
TEST_F(BootStartTest, EnginesThatSettleTheirOwnBootComeLastAndAreAwaitedOnce) {
  auto podman = bootEngine();
  auto jails = std::make_shared<SettlingBackend>();
  server({testing::fakeDescriptor("podman", true, podman),
          testing::fakeDescriptor("appjail", true, jails)});
  addStack("a1", "running", "", "appjail");
  addStack("a2", "running", "", "appjail");
  addStack("p1", "running", "", "podman");
  jails->states = {{"a1", "running"}, {"a2", "running"}};
  podman->states = {{"p1", "running"}};
  ops::OpLocks locks(clock_);
  runPass(false, locks);

  EXPECT_EQ(podman->callsSoFar(), (std::vector<std::string>{"status p1"}));
  EXPECT_EQ(jails->callsSoFar(), (std::vector<std::string>{"settle", "status a1", "status a2"}));
}

TEST_F(BootStartTest, DefaultRemoverRefusesWhileContainersRun) {
  // A stop that leaves the container running.
  auto stubborn = bootEngine();
  // down leaves the stack "running", so the default remover sees live containers and has to
  // refuse.
  stubborn->stateAfter["down"] = "running";
  server({testing::fakeDescriptor("podman", true, stubborn)});
  addStack("s", "deleting", "");
  // removeStack(name, false) is called directly here, with no pass involved. The false matches the
  // "without data" default that BootOptions describes.
  RemoveOutcome out = ts_->server->removeStack("s", false);
  EXPECT_EQ(out.code, 409);
  // The 409 message names the live container, "s-web-1" (stack name, service, index), and the
  // compose file stays on disk.
  EXPECT_NE(out.message.find("s-web-1"), std::string::npos) << out.message;
  EXPECT_TRUE(std::filesystem::exists(ts_->root + "/stacks/s/compose.yaml"));
}

TEST(BootPolicyTest, BootStartTable) {
  struct Case {
    std::string desired;
    std::map<std::string, std::string> policies;
    bool booted;
    bool want;
  };
  // Each row is desired state, per-service policies, booted, and the expected bootStart answer.
  // "running" starts unless every policy is "no", so one "always", an unknown "bogus", or no
  // policies at all still start it. "stopped" starts only after a boot with some "always".
  // "deleting" and "" never start.
  const std::vector<Case> cases = {
      {"running", {}, true, true},
      {"running", {{"a", "no"}, {"b", "no"}}, false, false},
      {"running", {{"a", "no"}, {"b", "always"}}, true, true},
      {"running", {{"a", "bogus"}}, true, true},
      {"stopped", {{"a", "no"}, {"b", "always"}}, true, true},
      {"stopped", {{"a", "always"}}, false, false},
      {"stopped", {{"a", "unless-stopped"}}, true, false},
      {"stopped", {}, true, false},
      {"deleting", {{"a", "always"}}, true, false},
      {"", {}, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bootStart(c.desired, c.policies, c.booted), c.want)
        << c.desired << " with " << c.policies.size() << " policies, booted " << c.booted;
  }
}

// On an engine with restartOnExit, policies come per service from the compose file. Service a
// keeps "always", b has no restart key and is left out, and c's "false" reads as "no". The
// stack-wide "unless-stopped" is ignored there.
TEST(BootPolicyTest, BootRestartsFromComposeOrBootOnlyPolicy) {
  stack::Stack st;
  st.compose =
      "services:\n  a:\n    image: x\n    restart: always\n  b:\n    image: y\n  c:\n    image: "
      "z\n    restart: false\n";
  st.state.emplace();
  st.state->restart = "unless-stopped";
  engine::Capabilities podman;
  podman.restartPolicies = {"always", "no"};
  podman.restartOnExit = true;
  EXPECT_EQ(bootRestarts(st, podman),
            (std::map<std::string, std::string>{{"a", "always"}, {"c", "no"}}));
  engine::Capabilities jails;
  jails.restartPolicies = {"always", "no"};
  // Without restartOnExit, the stack-wide policy from the state is used alone, under the empty
  // key.
  EXPECT_EQ(bootRestarts(st, jails), (std::map<std::string, std::string>{{"", "unless-stopped"}}));
  // Empty capabilities yield no policies. So does the jail-style engine once the stack-wide value
  // is cleared.
  EXPECT_TRUE(bootRestarts(st, engine::Capabilities{}).empty());
  st.state->restart.clear();
  EXPECT_TRUE(bootRestarts(st, jails).empty());
}

TEST(BootPolicyTest, HostBootedOnceThenMarked) {
  testing::TempDir tmp;
  const std::string marker = tmp.str() + "/dovuva.booted";
  // The first call sees no marker and returns true, then creates the marker with mode 0644. The
  // second call finds it and returns false.
  EXPECT_TRUE(hostBooted(marker));
  struct stat sb {};
  ASSERT_EQ(::stat(marker.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  EXPECT_FALSE(hostBooted(marker));

  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  // If the marker cannot be created because its folder is missing, the call still returns true and
  // logs one line that names the path.
  EXPECT_TRUE(hostBooted(tmp.str() + "/missing/dovuva.booted"));
  SetLogSink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("start-on-boot: " + tmp.str() + "/missing/dovuva.booted: "),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace quorl::daemon
