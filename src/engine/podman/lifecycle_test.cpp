/*
 * Drives the podman backend's stream operations against a fake libpod socket (FakePod) and a
 * scripted command runner (FakeRunner), checking the exact text each stream yields. The fixture
 * sets up a stack "Shop" whose web depends on db, plus a fake clock and a runner that answers
 * every container listing with an empty list. Tests cover down, restart, update's refusals and
 * stopped paths, recreate of nothing and verifyRecreated. They also cover log labels and log
 * streams, and how OpThreads and backend destruction end their streams.
 */
#include "engine/podman/lifecycle.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "engine/platform.h"
#include "engine/podman/fake_pod_test.h"
#include "engine/podman/ops.h"
#include "stack/manager.h"

namespace quorl::podman {
namespace {

using namespace std::chrono_literals;
using hostexec::FakeRunner;

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st_.name = "Shop";
    st_.dir = "/stacks/shop";
    st_.compose =
        "services:\n  db:\n    image: localhost/db:1\n  web:\n    image: localhost/web:1\n"
        "    depends_on: [db]\n";
    runner_.SetClock(&clock_);
    // ExpectAlways answers every listing call, so tests need not predict how many there are;
    // commands() filters them out.
    runner_.ExpectAlways({"podman", "ps", "-a", "--external", "--format", "json"},
                         FakeRunner::Ok("[]"));
  }
  // Each call builds a fresh Backend on the fixture's pod, runner and fake clock, with an optional
  // compose tool for tests that need different compose behaviour.
  std::unique_ptr<Backend> backend(ComposeTool compose = {}) {
    HostDeps d;
    d.compose = std::move(compose);
    d.clock = &clock_;
    d.apiClock = &RealClock();
    d.runner = &runner_;
    d.probes = quietProbes();
    return std::make_unique<Backend>(pod_.socket(), d);
  }
  // Returns the runner's command lines without the listing calls, whose number depends on how
  // often the code lists containers.
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (const auto& l : runner_.CommandLines()) {
      if (l != "podman ps -a --external --format json") out.push_back(l);
    }
    return out;
  }
  FakeClock clock_;
  FakePod pod_;
  FakeRunner runner_;
  stack::Stack st_;
};

// In a clean down, the compose output is echoed after a "$" line and there are no survivors. The
// lower-cased "shop_default" network is therefore removed, and every expectation is used.
TEST_F(LifecycleTest, DownWhenComposeRemovesEverything) {
  runner_.Expect({"podman", "compose", "down"}, FakeRunner::Ok("bye\n"));
  runner_.Expect({"podman", "network", "rm", "-f", "shop_default"}, FakeRunner::Ok());
  auto b = backend();
  auto out = readStream(*b->Down(Context::Background(), st_));
  EXPECT_EQ(out, "$ podman compose down\nbye\n$ podman network rm -f shop_default\n");
  EXPECT_TRUE(runner_.Pending().empty());
}

// web survives a failing compose down and every rm of it fails. The result is exactly three rm
// rounds, one force-removing note, the final error line and no network removal.
TEST_F(LifecycleTest, DownWithASurvivorReportsIt) {
  pod_.setContainers({stackContainer("shop", "web", "w1", "exited")});
  runner_.Expect({"podman", "compose", "down"}, FakeRunner::Exit(1, "Error: busy\n"));
  runner_.ExpectAlways({"podman", "rm", "-f", "shop_web_1"}, FakeRunner::Exit(1));
  auto b = backend();
  auto out = readStream(*b->Down(Context::Background(), st_));
  EXPECT_EQ(commands(),
            (std::vector<std::string>{"podman compose down", "podman rm -f shop_web_1",
                                      "podman rm -f shop_web_1", "podman rm -f shop_web_1"}));
  auto notes = 0;
  // Counts every occurrence of "force-removing" in the output to prove the note appears once.
  for (std::size_t p = 0; (p = out.find("force-removing", p)) != std::string::npos; ++p) ++notes;
  EXPECT_EQ(notes, 1) << out;
  EXPECT_TRUE(out.ends_with("\n[error] Shop still has containers: shop_web_1\n")) << out;
  EXPECT_EQ(out.find("network rm"), std::string::npos);
}

// With container listing pinned to a 500, down warns in both runs and adds an error only when
// compose down failed too. The network is never removed.
TEST_F(LifecycleTest, DownWithPodmanUnreachable) {
  pod_.pin("containers/json", 500);
  for (bool composeFails : {false, true}) {
    runner_.Expect({"podman", "compose", "down"},
                   composeFails ? FakeRunner::Exit(1) : FakeRunner::Ok());
    auto b = backend();
    auto out = readStream(*b->Down(Context::Background(), st_));
    std::string warn =
        "\n[warn] cannot reach podman to check for surviving containers: libpod containers/json: "
        "unexpected status 500 Internal Server Error\n";
    EXPECT_NE(out.find(warn), std::string::npos) << out;
    EXPECT_EQ(out.find("network rm"), std::string::npos) << out;
    EXPECT_EQ(out.find("[error]") != std::string::npos, composeFails) << out;
  }
  auto ps = 0;
  for (const auto& l : runner_.CommandLines()) ps += l == "podman ps -a --external --format json";
  // One listing call per run remains, made by the orphan storage cleanup, which runs even when
  // survivor listing fails.
  EXPECT_EQ(ps, 2);  // orphaned storage is still cleaned up
}

// The stop's output "Error: OCI runtime error: stuck" is worded as just "stuck", and the stream
// ends at that error line.
TEST_F(LifecycleTest, RestartStopsThenBringsUp) {
  runner_.Expect({"podman", "compose", "stop"},
                 FakeRunner::Exit(125, "Error: OCI runtime error: stuck\n"));
  auto b = backend();
  EXPECT_EQ(readStream(*b->Restart(Context::Background(), st_)),
            "$ podman compose stop\nError: OCI runtime error: stuck\n\n[error] stop: stuck\n");
}

// A stack that runs db and web from before the update.
void oldContainers(FakePod& pod) {
  // Both containers get one fixed Created time, which the update tests compare against the time
  // the update starts.
  auto db = stackContainer("shop", "db", "d1");
  auto web = stackContainer("shop", "web", "w1");
  db["Created"] = web["Created"] = "2026-01-02T03:04:05Z";
  pod.setContainers({db, web});
}

// Updating db pulls only db but recreates db and web together, since web depends on it. The
// handler replaces both containers with ones created at the fake clock's now, so verification
// passes and the health watch runs.
TEST_F(LifecycleTest, UpdateOfADependencyRecreatesItsDependents) {
  oldContainers(pod_);
  pod_.setImage("localhost/db:1", {{"Os", "linux"}, {"Architecture", "amd64"}});
  pod_.setImage("localhost/web:1", {{"Os", "linux"}, {"Architecture", "amd64"}});
  runner_.Expect({"podman", "compose", "pull", "db"}, FakeRunner::Ok("pulled\n"));
  runner_.SetHandler([&](const FakeRunner::Call& c) -> std::optional<FakeRunner::Reply> {
    auto line = Join(c.argv, " ");
    if (line == "podman-compose --in-pod=false up -d --force-recreate --no-deps db web") {
      auto db = stackContainer("shop", "db", "d2");
      auto web = stackContainer("shop", "web", "w2");
      db["Created"] = web["Created"] = FormatRFC3339(clock_.Now());
      pod_.setContainers({db, web});
      return FakeRunner::Ok();
    }
    if (line == "podman start shop_db_1 shop_web_1") return FakeRunner::Ok();
    return std::nullopt;
  });
  // Both new containers inspect as stopped with exit code 0, which the watch reports as db
  // stopping after the update.
  for (auto id : {"d2", "w2"}) {
    pod_.setInspect(id, {{"RestartCount", 0}, {"State", {{"Running", false}, {"ExitCode", 0}}}});
  }
  auto b = backend();
  // The images are recorded as linux/amd64, so on another host the platform check would refuse
  // them.
  if (engine::HostPlatform() != "linux/amd64") GTEST_SKIP() << "images here are linux/amd64";
  auto out = readStream(*b->Update(Context::Background(), st_, {"db"}));
  EXPECT_TRUE(
      out.starts_with("[quorl] also recreating web: it depends on db\n$ podman compose "
                      "pull db\npulled\n"))
      << out;
  EXPECT_NE(out.find("\n[quorl] checking db, web stay up for 30s\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[error] db stopped after the update (exit code 0)"), std::string::npos)
      << out;
}

// Covers three ways an update of web stops before any podman-compose command runs. These are a
// failed pull, a pull that succeeds but prints a registry refusal, and an image built for another
// platform.
TEST_F(LifecycleTest, UpdateRefusals) {
  struct Case {
    std::string name;
    FakeRunner::Reply pull;
    json image;  // of localhost/web:1
    std::string tail;
  };
  std::vector<Case> cases = {
      {"pull fails", FakeRunner::Exit(125, "Error: network down\n"), json(),
       "\n[error] pull: network down\n"},
      {"registry refusal",
       FakeRunner::Ok("Error: unable to copy from source docker://localhost/web:1: "
                      "unauthorized: denied\n"),
       json(),
       "\n[error] not updated: the image localhost/web:1 could not be downloaded: the registry "
       "refused it (a private image, or a misspelt name). Nothing was replaced: the stack keeps "
       "what it runs\n"},
      {"wrong platform",
       FakeRunner::Ok(),
       {{"Os", "plan9"}, {"Architecture", "mips"}},
       "\n[error] web: localhost/web:1 is built for plan9/mips; this host is " +
           engine::HostPlatform() +
           ", so it cannot run here\n[error] not recreating: the stack keeps what it runs\n"},
  };
  for (const auto& c : cases) {
    oldContainers(pod_);
    // A null image leaves the pod's record of web's image untouched for that case.
    if (!c.image.is_null()) pod_.setImage("localhost/web:1", c.image);
    runner_.Expect({"podman", "compose", "pull", "web"}, c.pull);
    auto b = backend();
    auto out = readStream(*b->Update(Context::Background(), st_, {"web"}));
    // Only the pull runs before the refusal, so the output always starts with its echoed command.
    EXPECT_TRUE(out.starts_with("$ podman compose pull web\n")) << c.name << ": " << out;
    EXPECT_TRUE(out.ends_with(c.tail)) << c.name << ": " << out;
    EXPECT_EQ(out.find("podman-compose"), std::string::npos) << c.name;
  }
}

// The stack's saved state is "stopped" and its db container has exited. The update pulls db and
// removes its container, with no dependents note and no start.
TEST_F(LifecycleTest, UpdateOfAStackLeftStoppedOnlyPullsAndRemoves) {
  st_.state.emplace();
  st_.state->desired_state = "stopped";
  auto db = stackContainer("shop", "db", "d1", "exited");
  pod_.setContainers({db});
  runner_.Expect({"podman", "compose", "pull", "db"}, FakeRunner::Ok());
  runner_.Expect({"podman", "rm", "-f", "shop_db_1"}, FakeRunner::Ok());
  auto b = backend();
  auto out = readStream(*b->Update(Context::Background(), st_, {"db"}));
  EXPECT_EQ(out.find("also recreating"), std::string::npos) << out;
  EXPECT_TRUE(
      out.ends_with("\n[quorl] updated and left stopped, as it was: Start runs the new image\n"))
      << out;
  EXPECT_TRUE(runner_.Pending().empty());
}

// A compose whose pull takes no service names (podman-compose 1.0): only the
// named services' images are pulled, with podman itself.
TEST_F(LifecycleTest, UpdatePullsTheImagesItselfWhereComposePullTakesNoServices) {
  st_.state.emplace();
  st_.state->desired_state = "stopped";
  pod_.setContainers({stackContainer("shop", "db", "d1", "exited")});
  // With pullTakesServices false, the pull goes image by image through podman itself rather than
  // through compose.
  runner_.Expect({"podman", "pull", "localhost/db:1"}, FakeRunner::Ok());
  runner_.Expect({"podman", "rm", "-f", "shop_db_1"}, FakeRunner::Ok());
  ComposeTool old;
  old.command = {"podman-compose"};
  old.inPodOption = false;
  old.pullTakesServices = false;
  auto b = backend(old);
  auto out = readStream(*b->Update(Context::Background(), st_, {"db"}));
  EXPECT_TRUE(out.starts_with("$ podman pull localhost/db:1\n")) << out;
  EXPECT_EQ(out.find("[error]"), std::string::npos) << out;
  EXPECT_TRUE(runner_.Pending().empty());
}

// A whole-stack update where the recreate succeeds but the pod keeps the old containers. db is
// reported as not updated with the "on the image it had" ending, and the health watch is skipped.
TEST_F(LifecycleTest, UpdateThatLeftAnOldContainerSkipsTheWatch) {
  oldContainers(pod_);
  // Each image gets this host's own os and architecture, so the platform check passes on any host.
  auto [os, arch, _] = Cut(engine::HostPlatform(), "/");
  for (auto ref : {"localhost/db:1", "localhost/web:1"}) {
    pod_.setImage(ref, {{"Os", std::string(os)}, {"Architecture", std::string(arch)}});
  }
  runner_.Expect({"podman", "compose", "pull"}, FakeRunner::Ok());
  runner_.ExpectAlways(
      {"podman-compose", "--in-pod=false", "up", "-d", "--remove-orphans", "--force-recreate"},
      FakeRunner::Ok());
  runner_.ExpectAlways({"podman", "rm", "-f", "shop_db_1", "shop_web_1"}, FakeRunner::Ok());
  runner_.ExpectAlways({"podman", "start", "shop_db_1", "shop_web_1"}, FakeRunner::Ok());
  auto b = backend();
  auto out = readStream(*b->Update(Context::Background(), st_, {}));
  EXPECT_NE(out.find("\n[error] db was not updated: it still runs the container from "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(", on the image it had\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("[quorl] checking"), std::string::npos) << out;
}

// A compose with no services makes the bring-up report that no containers were created, and that
// "[error]" line skips the install watch.
TEST_F(LifecycleTest, UpWatchedSkipsTheWatchAfterAnError) {
  st_.compose = "services: {}\n";
  runner_.Expect({"podman-compose", "--in-pod=false", "up", "-d", "--remove-orphans"},
                 FakeRunner::Ok());
  auto b = backend();
  auto out = readStream(*b->UpWatched(Context::Background(), st_));
  EXPECT_TRUE(out.ends_with("\n[error] compose created no containers to start\n")) << out;
  EXPECT_EQ(out.find("[quorl] checking"), std::string::npos);
}

// Neither an empty list nor a name with no such service runs a command or writes output.
TEST_F(LifecycleTest, RecreateOfNothingDoesNothing) {
  auto b = backend();
  EXPECT_EQ(readStream(*b->Recreate(Context::Background(), st_, {})), "");
  EXPECT_EQ(readStream(*b->Recreate(Context::Background(), st_, {"nosuch"})), "");
  EXPECT_TRUE(runner_.Calls().empty());
}

// A web container created exactly at since passes the all-services check, which writes nothing.
// Asking for web and db then fails with a single line, for db, which has no container.
TEST_F(LifecycleTest, VerifyRecreated) {
  auto b = backend();
  auto since = clock_.Now();
  auto fresh = stackContainer("shop", "web", "w2");
  fresh["Created"] = FormatRFC3339(since);
  pod_.setContainers({fresh});
  StringWriter w;
  EXPECT_TRUE(verifyRecreated(*b, Context::Background(), w, st_, {}, since, "updated", "x"));
  EXPECT_FALSE(verifyRecreated(*b, Context::Background(), w, st_, {"web", "db"}, since,
                               "given the saved changes", "on its previous configuration"));
  EXPECT_EQ(w.str(), "\n[error] db has no container afterwards\n");
}

// "Shop" against "shop_web_1" shows the stack prefix matches regardless of case. "other_web_1"
// keeps a foreign prefix and is only cut at its last "_". "_x" has its only "_" first, so it stays
// whole.
TEST(LogLabels, ProjectPrefixAndLastUnderscore) {
  EXPECT_EQ(logLabel("Shop", "shop_web_1"), "web");
  EXPECT_EQ(logLabel("shop", "shop_my_db_1"), "my_db");
  EXPECT_EQ(logLabel("shop", "other_web_1"), "other_web");
  EXPECT_EQ(logLabel("shop", "plain"), "plain");
  EXPECT_EQ(logLabel("shop", "_x"), "_x");
}

// One container gives its plain lines, with a newline added after the last. Two followed
// containers share one echoed command, and each line gets a "service | " label in that container's
// own order. An unknown container filter finds nothing, and an unreachable podman is reported in
// the stream.
TEST_F(LifecycleTest, LogsOfOneAndTwoContainers) {
  pod_.setContainers({stackContainer("shop", "web", "w1")});
  runner_.Expect({"podman", "logs", "--tail", "50", "shop_web_1"},
                 FakeRunner::Exit(0, "", "one\ntwo"));
  auto b = backend();
  EXPECT_EQ(readStream(*b->Logs(Context::Background(), st_, 50, false, {})),
            "$ podman logs --tail 50 shop_web_1\none\ntwo\n");
  pod_.setContainers({stackContainer("shop", "web", "w1"), stackContainer("shop", "db", "d1")});
  runner_.Expect({"podman", "logs", "--tail", "5", "-f", "shop_web_1"},
                 FakeRunner::Exit(0, "", "w1\nw2\n"));
  runner_.Expect({"podman", "logs", "--tail", "5", "-f", "shop_db_1"},
                 FakeRunner::Exit(0, "", "d1\n"));
  auto out = readStream(*b->Logs(Context::Background(), st_, 5, true, {}));
  EXPECT_TRUE(out.starts_with("$ podman logs --tail 5 -f shop_web_1 shop_db_1\n")) << out;
  for (auto line : {"web | w1\n", "web | w2\n", "db | d1\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << out;
  }
  EXPECT_LT(out.find("web | w1\n"), out.find("web | w2\n"));
  EXPECT_EQ(readStream(*b->Logs(Context::Background(), st_, 5, false, {"other_web_1"})),
            "[quorl] no containers for this stack\n");
  pod_.pin("containers/json", 500);
  EXPECT_EQ(readStream(*b->Logs(Context::Background(), st_, 5, false, {})),
            "[quorl] cannot reach podman to list this stack's containers: libpod containers/json: "
            "unexpected status 500 Internal Server Error\n");
}

// The log command never ends on its own. Cancelling the caller's context after the first read ends
// the stream with no further output.
TEST_F(LifecycleTest, FollowedLogsEndWithTheCallersContext) {
  pod_.setContainers({stackContainer("shop", "web", "w1")});
  FakeRunner::Reply forever;
  forever.delay = std::chrono::hours(1);
  runner_.Expect({"podman", "logs", "--tail", "10", "-f", "shop_web_1"}, forever);
  auto b = backend();
  auto ctx = Context::WithCancel(Context::Background());
  auto stream = b->Logs(ctx, st_, 10, true, {});
  ASSERT_TRUE(stream);
  char buf[256];
  auto n = (*stream)->Read(buf);  // the echoed command
  ASSERT_TRUE(n);
  ctx->Cancel();
  EXPECT_EQ(readStream(*stream), "");
}

// A stream nobody reads blocks its writer until Shutdown gives it up; the write then fails and the
// context is done. No operation is left pending, and a Start after shutdown returns an ended
// stream without running its work.
TEST(OpThreads, EveryStreamClosesAndShutdownEndsStuckWriters) {
  OpThreads ops;
  auto done = ops.Start(Context::Background(),
                        [](const ContextPtr&, Writer& w) { (void)w.Write("hello\n"); });
  EXPECT_EQ(readStream(done), "hello\n");
  // Nobody reads this one: its write blocks until shutdown gives the stream up.
  auto stuck = ops.Start(Context::Background(), [](const ContextPtr& ctx, Writer& w) {
    EXPECT_FALSE(w.Write("never read\n"));
    EXPECT_TRUE(ctx->Done());
  });
  ops.Shutdown();
  EXPECT_EQ(ops.Pending(), 0u);
  auto late = ops.Start(Context::Background(), [](const ContextPtr&, Writer&) { FAIL(); });
  char buf[8];
  auto n = late->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

// Destroying the backend while a followed log still runs ends that operation, so reading the rest
// of the stream fails instead of hanging.
TEST_F(LifecycleTest, DestroyingTheBackendEndsItsOperations) {
  pod_.setContainers({stackContainer("shop", "web", "w1")});
  FakeRunner::Reply forever;
  forever.delay = std::chrono::hours(1);
  runner_.Expect({"podman", "logs", "--tail", "1", "-f", "shop_web_1"}, forever);
  auto b = backend();
  auto stream = b->Logs(Context::Background(), st_, 1, true, {});
  ASSERT_TRUE(stream);
  EXPECT_EQ(b->pendingOps(), 1u);
  b.reset();  // joins the operation thread after ending it
  auto rest = ReadAll(**stream);
  EXPECT_FALSE(rest.has_value());  // the stream was given up at shutdown
}

}  // namespace
}  // namespace quorl::podman
