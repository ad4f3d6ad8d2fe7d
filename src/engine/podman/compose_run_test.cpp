/*
 * Tests for the dependency watch and composeUp. DepWatch is fed hand-made times and lists.
 * failedContainers reads container listings and inspections set on FakePod, and composeUp runs
 * against a FakeRunner whose replies wait on a FakeClock. The fixture gives the backend the fake
 * clock for the notice, the watch and compose, but the real clock for API requests, so stepping
 * fake time never expires a request.
 */
#include <csignal>
#include "engine/podman/compose_run.h"

#include <gtest/gtest.h>

#include <future>

#include "engine/podman/fake_pod_test.h"
#include "stack/manager.h"

namespace quorl::podman {
namespace {

using namespace std::chrono_literals;
using hostexec::FakeRunner;

TEST(DepWatch, ActsOnlyAfterTheGraceOnBothSides) {
  Clock::SteadyTime t0{};
  FailedContainer db{"d1", "db", "exited with code 1"};
  FailedContainer web{"w1", "web", "could not start: boom"};
  DepWatch dw;
  // Compose keeps printing every 10 s: never acts, however long db has failed.
  for (int s = 0; s <= 120; s += 2) {
    // lastCmd is s rounded down to a multiple of 10. At s = 18 it is 10, a gap of 8 s, always
    // under the 20 s grace.
    auto lastCmd = t0 + std::chrono::seconds(s - s % 10);
    EXPECT_TRUE(dw.observe(t0 + std::chrono::seconds(s), {db}, lastCmd).empty()) << s;
  }
  // Silent compose: acts on containers failed for at least 20 s, in order.
  DepWatch quiet;
  EXPECT_TRUE(quiet.observe(t0, {db}, t0).empty());
  // web is first seen at 10 s. At 20 s db has been failed for 20 s but web only 10 s, so only db
  // is answered. At 30 s both are, in the order of the list given (web, db), not the order first
  // seen.
  EXPECT_TRUE(quiet.observe(t0 + 10s, {db, web}, t0).empty());
  EXPECT_TRUE(quiet.observe(t0 + 18s, {web, db}, t0).empty());
  EXPECT_EQ(quiet.observe(t0 + 20s, {web, db}, t0), (std::vector<FailedContainer>{db}));
  EXPECT_EQ(quiet.observe(t0 + 30s, {web, db}, t0), (std::vector<FailedContainer>{web, db}));
}

TEST(DepWatch, ARecoveredContainerStartsAnew) {
  Clock::SteadyTime t0{};
  FailedContainer db{"d1", "db", "exited with code 1"};
  DepWatch dw;
  EXPECT_TRUE(dw.observe(t0, {db}, t0).empty());
  EXPECT_TRUE(dw.observe(t0 + 15s, {db}, t0).empty());
  // The empty list forgets db, so it restarts at 21 s. At 40 s that is 19 s, and at 41 s it is 20
  // s, when it is acted on.
  EXPECT_TRUE(dw.observe(t0 + 17s, {}, t0).empty());  // runs again: forgotten
  EXPECT_TRUE(dw.observe(t0 + 21s, {db}, t0).empty());
  EXPECT_TRUE(dw.observe(t0 + 40s, {db}, t0).empty());
  EXPECT_EQ(dw.observe(t0 + 41s, {db}, t0).size(), 1u);
}

class ComposeRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st_.name = "shop";
    st_.dir = "/stacks/shop";
    // The runner waits on the fake clock, so a reply's delay lasts only as long as the test
    // advances time.
    runner_.SetClock(&clock_);
  }
  std::unique_ptr<Backend> backend() {
    HostDeps d;
    d.clock = &clock_;
    // Requests keep real time limits, so the fake clock only has the
    // notice, the watch and compose waiting on it.
    d.apiClock = &RealClock();
    d.runner = &runner_;
    d.probes = quietProbes();
    return std::make_unique<Backend>(pod_.socket(), d);
  }
  FakeClock clock_;
  FakePod pod_;
  FakeRunner runner_;
  stack::Stack st_;
};

TEST_F(ComposeRunTest, FailedContainersReadTheInspection) {
  // c1 is created with exit code 0 and no error, so it has not failed. noLabel keeps only the
  // project label, so its service is its container name, shop__1.
  auto created = stackContainer("shop", "cache", "c1", "created");
  auto noLabel = stackContainer("shop", "", "x1", "exited");
  noLabel["Labels"] = {{"io.podman.compose.project", "shop"}};
  pod_.setContainers({stackContainer("shop", "web", "w1", "running"),
                      stackContainer("shop", "db", "d1", "exited"),
                      stackContainer("shop", "ok", "o1", "exited"), created,
                      stackContainer("shop", "bad", "b1", "created"), noLabel,
                      stackContainer("shop", "gone", "g1", "stopped")});
  // w1 is running and o1 exited with 0, so neither is reported. g1 has no inspection and is absent
  // from the result.
  pod_.setInspect("d1", {{"State", {{"ExitCode", 1}}}});
  pod_.setInspect("o1", {{"State", {{"ExitCode", 0}}}});
  pod_.setInspect("c1", {{"State", {{"ExitCode", 0}}}});
  pod_.setInspect("b1", {{"State", {{"ExitCode", 127}, {"Error", "no such file"}}}});
  pod_.setInspect("x1", {{"State", {{"ExitCode", 2}}}});
  auto b = backend();
  EXPECT_EQ(failedContainers(*b, Context::Background(), st_),
            (std::vector<FailedContainer>{{"d1", "db", "exited with code 1"},
                                          {"b1", "bad", "could not start: no such file"},
                                          {"x1", "shop__1", "exited with code 2"}}));
  // A failed listing gives an empty result, not an error.
  pod_.pin("containers/json", 500);
  EXPECT_TRUE(failedContainers(*b, Context::Background(), st_).empty());
}

TEST_F(ComposeRunTest, ComposeErrorIsReturnedWhenNothingFailed) {
  // No containers are set, so the watch finds nothing and compose's exit 1 comes back as its own
  // error, with its output after the echoed command.
  runner_.Expect({"podman-compose", "up", "-d"}, FakeRunner::Exit(1, "Error: boom\n"));
  auto b = backend();
  StringWriter w;
  auto r = composeUp(*b, Context::Background(), w, st_, {"up", "-d"});
  ASSERT_FALSE(r);
  EXPECT_FALSE(isDependencyFailed(r.error()));
  EXPECT_EQ(hostexec::ExitStatus(r.error()), 1);
  EXPECT_EQ(w.str(), "$ podman-compose up -d\nError: boom\n");
  auto calls = runner_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].dir, "/stacks/shop");
  EXPECT_TRUE(calls[0].kill_group);
  EXPECT_EQ(calls[0].cancel_signal, SIGTERM);
  EXPECT_EQ(calls[0].cancel_grace, std::chrono::seconds(10));
}

TEST_F(ComposeRunTest, SilentComposeIsKilledAfterADependencyFailed) {
  FakeRunner::Reply forever;
  // An hour on the fake clock: compose never ends by itself within the loop's 600 steps, only when
  // it is killed.
  forever.delay = std::chrono::hours(1);
  runner_.Expect({"podman-compose", "--in-pod=false", "up", "-d"}, forever);
  runner_.Expect({"podman", "logs", "--tail", "8", "d1"},
                 FakeRunner::Exit(0, "", "FATAL: role missing\nshutting down\n"));
  pod_.setContainers({stackContainer("shop", "db", "d1", "exited"),
                      stackContainer("shop", "web", "w1", "created")});
  pod_.setInspect("d1", {{"State", {{"ExitCode", 1}}}});
  pod_.setInspect("w1", {{"State", {{"ExitCode", 0}}}});
  auto b = backend();
  StringWriter w;
  auto run = std::async(std::launch::async, [&] {
    return composeUp(*b, Context::Background(), w, st_, {"--in-pod=false", "up", "-d"});
  });
  // Time moves only while compose, its notice and the watch all wait on the
  // clock (three timers), one second at a time.
  for (int i = 0; i < 600 && run.wait_for(0s) != std::future_status::ready;) {
    if (clock_.PendingTimers() >= 3) {
      clock_.Advance(1s);
      ++i;
    } else {
      run.wait_for(1ms);
    }
  }
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(isDependencyFailed(r.error()));
  EXPECT_EQ(r.error().message(), "a service the stack waits on failed");
  std::string out = w.str();
  EXPECT_TRUE(out.starts_with("$ podman-compose --in-pod=false up -d\n")) << out;
  // The silence notice appears after 15 s without compose output.
  EXPECT_NE(out.find("[quorl] still waiting on podman-compose (it prints nothing while a "
                     "container starts) \u00b7 15s\n"),
            std::string::npos)
      << out;
  // db fails from the first poll and compose never writes after starting, so once 20 s of both
  // have passed the watch kills compose and the report names db with its log lines.
  EXPECT_TRUE(out.ends_with(
      "\n[error] db exited with code 1; the services that need it were never started\n"
      "--- last lines from db ---\nFATAL: role missing\nshutting down\n"
      "[quorl] podman-compose waits for a service like that forever; stopped it after 20s\n"))
      << out;
  // w1 is created with exit code 0 and no error, so it is never named.
  EXPECT_EQ(out.find("web"), std::string::npos) << "a created container has not failed";
  // The failed dependency kills compose's group at once (KillNow), not by the
  // gentle signal and its 10 s grace that an ended operation gets.
  auto calls = runner_.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(calls[0].kill_now);
}

}  // namespace
}  // namespace quorl::podman
