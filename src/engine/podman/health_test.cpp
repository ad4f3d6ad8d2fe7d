/*
 * Tests the health judgement against a scripted libpod (FakePod) and a FakeClock. The decision
 * table drives serviceHealthWithin through probes alone. The watch tests script each container's
 * successive inspections through a chain of hooks, move the fake clock so the window ends when
 * wanted, and compare the exact text the watch writes.
 */
#include "engine/podman/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "engine/podman/fake_pod_test.h"
#include "engine/watch.h"
#include "stack/manager.h"

namespace quorl::podman {
namespace {

using namespace std::chrono_literals;

// The cases expect engine::CrashedInLog to flag this log and engine::CrashReason to reduce it to
// "ERROR: db refused".
constexpr char kCrashLog[] =
    "booting\n[supervisor] Service 'app' crashed with exit code 1\nERROR: db refused\n";

// Uses the same seconds-since-epoch arithmetic as startedWithin, so startedAgo maps directly onto
// that comparison.
std::int64_t unixNow(Clock& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.Now().time_since_epoch()).count();
}

TEST(ServiceHealth, DecisionTable) {
  FakeClock clock;
  struct Case {
    std::string name;
    std::string status;    // listed health text
    std::string jail;      // what the jail probe answers
    bool listens = false;  // what the port probe answers
    std::int64_t restarts = 0;
    std::int64_t startedAgo = 3600;  // seconds; 0: unknown start
    std::string log;
    std::chrono::seconds window{60};
    std::string verdict;
    std::string detail;
  };
  // Example traces: "port listens" has the jail answer and port 80 listen, so running wins before
  // its 5 restarts are weighed. "old restarts" has 4 restarts but started 3600 s ago, outside the
  // 60 s window, and no jail, so running. "no window" needs only 2 restarts, whenever the start.
  std::vector<Case> cases = {
      {"unhealthy with reason", "Unhealthy", "", false, 0, 3600, kCrashLog, 60s, "crashed",
       "container healthcheck reports unhealthy: ERROR: db refused"},
      {"unhealthy without reason", "unhealthy", "", false, 0, 3600, "", 60s, "crashed",
       "container healthcheck reports unhealthy -- see Logs"},
      {"port listens", "", "7", true, 5, 1, kCrashLog, 60s, "running", ""},
      {"nothing listens yet", "", "7", false, 0, 3600, "fine\n", 60s, "starting",
       "container is up but nothing is listening on its port yet"},
      {"crash loop in window", "", "", false, 3, 10, "", 60s, "crashed",
       "crash-looping: restarted 3 times -- see Logs"},
      {"crash loop with reason, no window", "", "", false, 2, 3600, kCrashLog, 0s, "crashed",
       "crash-looping (restarted 2 times): ERROR: db refused"},
      {"old restarts outside the window", "", "", false, 4, 3600, kCrashLog, 60s, "running", ""},
      {"no jail is running", "", "", false, 0, 3600, kCrashLog, 60s, "running", ""},
      {"crash in log after the window", "", "7", false, 0, 3600, kCrashLog, 60s, "crashed",
       "the app keeps crashing: ERROR: db refused"},
      {"crash in log without reason", "", "7", false, 0, 3600, "[x] Service 'a' crashed\n", 60s,
       "crashed", "the app inside the container keeps crashing -- see Logs"},
      {"crash in log while starting", "", "7", false, 0, 10, kCrashLog, 60s, "starting",
       "starting up -- the app restarted while it waits (for its database, say)"},
      {"unknown start is not recent", "", "7", false, 0, 0, kCrashLog, 60s, "crashed",
       "the app keeps crashing: ERROR: db refused"},
  };
  for (const auto& c : cases) {
    HostDeps d;
    d.clock = &clock;
    d.probes = quietProbes();
    // The probes check their arguments: the jail probe must get the container id, and the port
    // probe the jail id, tcp and port 80.
    d.probes.jailOf = [&](const ContextPtr&, const std::string& id) {
      EXPECT_EQ(id, "cid");
      return c.jail;
    };
    d.probes.listening = [&](const ContextPtr&, const std::string& jid, const std::string& proto,
                             std::int64_t port) {
      EXPECT_EQ(jid, c.jail);
      EXPECT_EQ(proto, "tcp");
      EXPECT_EQ(port, 80);
      return c.listens;
    };
    d.probes.logTail = [&](const ContextPtr&, const std::string&) { return c.log; };
    // The socket is never dialed, because serviceHealthWithin only uses the backend's probes and
    // clock.
    Backend b("/nonexistent.sock", d);
    LibpodContainer ctr;
    ctr.id = "cid";
    ctr.state = "running";
    ctr.status = c.status;
    ctr.restarts = c.restarts;
    // startedAgo 0 gives startedAt 0, the unknown start that startedWithin never treats as recent.
    ctr.startedAt = c.startedAgo ? unixNow(clock) - c.startedAgo : 0;
    // The first port has no container port and is skipped. The second has an empty protocol, so
    // the probe must see tcp and the container port 80, not the host port 8080.
    ctr.ports = {{0, 0, "tcp"}, {8080, 80, ""}};
    auto [verdict, detail] = serviceHealthWithin(b, Context::Background(), ctr, c.window);
    EXPECT_EQ(verdict, c.verdict) << c.name;
    EXPECT_EQ(detail, c.detail) << c.name;
  }
}

// An inspection document in libpod's shape. Health is left out when health is empty, so
// inspectHealth reports no health status.
json inspectDoc(bool running, std::int64_t restarts, std::string started = "t0",
                std::int64_t exitCode = 0, std::string health = "") {
  json state = {{"Running", running}, {"ExitCode", exitCode}, {"StartedAt", started}};
  if (!health.empty()) state["Health"] = {{"Status", health}};
  return {{"RestartCount", restarts}, {"State", state}};
}

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st_.name = "shop";
    // Two listed containers of project shop; tests that watch only one replace the list.
    pod_.setContainers({stackContainer("shop", "web", "w1"), stackContainer("shop", "db", "d1")});
  }
  std::unique_ptr<Backend> backend(Probes probes = quietProbes()) {
    // The backend reads the fake clock, so the watch's deadline and start-time checks move only
    // when a hook advances it.
    HostDeps d;
    d.clock = &clock_;
    d.runner = &runner_;
    d.probes = std::move(probes);
    return std::make_unique<Backend>(pod_.socket(), d);
  }
  // Answers the container's inspections in turn; the last one repeats.
  // Each answer after the first moves the clock by `step`.
  void inspections(const std::string& id, std::vector<json> docs, Clock::Duration step = 0s) {
    // The counter sits behind a shared_ptr because FakePod copies the hook for each request, and
    // every copy must advance the same index.
    auto n = std::make_shared<std::atomic<std::size_t>>(0);
    // Each call wraps the previous hook, so several containers can be scripted. Other paths fall
    // through to the earlier hooks and then to FakePod's own lookup.
    auto prev = hook_;
    hook_ = [=, this](const std::string& path) -> std::optional<std::pair<int, std::string>> {
      if (path == "containers/" + id + "/json") {
        std::size_t i = (*n)++;
        // The first answer serves the watch's initial inspection and never moves the clock. A step
        // therefore lands the loop's first pass past the deadline; e.g. 61 s over a 60 s window
        // ends the watch after one pass.
        if (i > 0 && step > 0s) clock_.Advance(step);
        const json& d = docs[std::min(i, docs.size() - 1)];
        // A null document answers 404, which inspectHealth turns into the no-such-container error
        // the watch reports as gone.
        if (d.is_null()) return std::pair<int, std::string>{404, "{}"};
        return std::pair<int, std::string>{200, d.dump()};
      }
      return prev ? prev(path) : std::nullopt;
    };
    pod_.setHook(hook_);
  }
  FakeClock clock_;
  FakePod pod_;
  FakePod::Hook hook_;
  hostexec::FakeRunner runner_;
  stack::Stack st_;
};

TEST_F(WatchTest, ServicesThatStayUpAreNoted) {
  pod_.setContainers({stackContainer("shop", "web", "w1")});
  // The 61 s step puts the first pass past the 60 s deadline, so the final checks run at once and,
  // with quiet probes, find web running.
  inspections("w1", {inspectDoc(true, 0)}, 61s);
  auto b = backend();
  StringWriter w;
  watchHealthy(*b, Context::Background(), w, st_, {}, kInstallWindow, "install");
  EXPECT_EQ(w.str(),
            "\n[quorl] checking web stays up for 1m0s\n[quorl] web has stayed up for 1m0s\n");
}

TEST_F(WatchTest, FailuresAreReportedOnceEach) {
  // Both second inspections fail: web by a higher restart count, db by stopping with exit code 3.
  // Once both have failed nothing is fine, so the loop breaks without any clock step.
  inspections("w1", {inspectDoc(true, 0), inspectDoc(true, 1)});
  inspections("d1", {inspectDoc(true, 0), inspectDoc(false, 0, "t0", 3)});
  auto b = backend();
  StringWriter w;
  watchHealthy(*b, Context::Background(), w, st_, {}, kInstallWindow, "install");
  EXPECT_EQ(w.str(),
            "\n[quorl] checking web, db stay up for 1m0s\n"
            "[error] web restarted since install -- it is crash-looping; see its logs\n"
            "[error] db stopped after install (exit code 3) -- see its logs\n");
}

TEST_F(WatchTest, UnhealthyGoneAndStartTimeChange) {
  pod_.setContainers({stackContainer("shop", "web", "w1"), stackContainer("shop", "db", "d1"),
                      stackContainer("shop", "cache", "c1")});
  // web turns unhealthy, d1 vanishes (null document) and c1 keeps its restart count but changes
  // its start time; each ends its watch with its own line.
  inspections("w1", {inspectDoc(true, 0), inspectDoc(true, 0, "t0", 0, "unhealthy")});
  inspections("d1", {inspectDoc(true, 0), json()});
  inspections("c1", {inspectDoc(true, 0, "t0"), inspectDoc(true, 0, "t1")});
  auto b = backend();
  StringWriter w;
  watchHealthy(*b, Context::Background(), w, st_, {}, kUpdateWindow, "the update");
  EXPECT_EQ(w.str(),
            "\n[quorl] checking web, db, cache stay up for 30s\n"
            "[error] web reports unhealthy since the update\n"
            "[error] db is gone since the update\n"
            "[error] cache restarted since the update -- it is crash-looping; see its logs\n");
}

TEST_F(WatchTest, KeepsCrashingInsideItsContainerAtTheEnd) {
  pod_.setContainers({stackContainer("shop", "web", "w1")});
  // With a jail and a crash log, the final window-0 check finds a crash with a reason, and the
  // watch quotes the reason with the prefix cut off.
  inspections("w1", {inspectDoc(true, 0)}, 31s);
  auto probes = quietProbes();
  probes.jailOf = [](const ContextPtr&, const std::string&) { return std::string("9"); };
  probes.logTail = [](const ContextPtr&, const std::string&) { return std::string(kCrashLog); };
  auto b = backend(probes);
  StringWriter w;
  watchHealthy(*b, Context::Background(), w, st_, {"web"}, kUpdateWindow, "the update");
  EXPECT_EQ(w.str(),
            "\n[quorl] checking web stays up for 30s\n"
            "[error] web keeps crashing since the update: ERROR: db refused\n");
}

TEST_F(WatchTest, ListingFailureAndNothingToWatch) {
  // The listing answers 500, so the watch stops there and writes the listing error.
  pod_.pin("containers/json", 500, "");
  auto b = backend();
  StringWriter w;
  watchHealthy(*b, Context::Background(), w, st_, {}, kInstallWindow, "install");
  EXPECT_EQ(w.str(),
            "\n[error] cannot watch the containers after install: libpod containers/json: "
            "unexpected status 500 Internal Server Error\n");
  // With the listing back, no container has an inspection scripted, so FakePod answers 404 for
  // each and nothing is watched.
  pod_.unpin("containers/json");
  StringWriter none;
  watchHealthy(*b, Context::Background(), none, st_, {}, kInstallWindow, "install");
  EXPECT_EQ(none.str(), "");  // no container can be inspected
}

TEST_F(WatchTest, StopThroughTheHookSaysSoTheOperationsEndDoesNot) {
  pod_.setContainers({stackContainer("shop", "web", "w1")});
  inspections("w1", {inspectDoc(true, 0)});
  auto b = backend();
  // takeover calls the stop function, which cancels only the watch's context. Otherwise the
  // operation's context is cancelled; that ends the watch too, but writes no takeover line.
  for (bool takeover : {true, false}) {
    auto op = Context::WithCancel(Context::Background());
    std::atomic<int> hooked{0};
    auto ctx = engine::WithWatchHook(op, [&](engine::StopFunc stop) {
      ++hooked;
      if (takeover) {
        stop();
      } else {
        op->Cancel();
      }
    });
    StringWriter w;
    watchHealthy(*b, ctx, w, st_, {}, kInstallWindow, "install");
    // The hook receives the stop function once per watch, after the header line is written.
    EXPECT_EQ(hooked, 1);
    std::string want = "\n[quorl] checking web stays up for 1m0s\n";
    if (takeover) want += "[quorl] stopped checking: another action took over\n";
    EXPECT_EQ(w.str(), want) << takeover;
  }
}

TEST_F(WatchTest, StopFromAnotherThreadWhileItWaits) {
  pod_.setContainers({stackContainer("shop", "web", "w1")});
  // No clock step is scripted, so the window cannot run out; only the stop from the main thread is
  // expected to end the watch.
  inspections("w1", {inspectDoc(true, 0)});
  auto b = backend();
  std::promise<engine::StopFunc> handed;
  auto ctx = engine::WithWatchHook(Context::Background(),
                                   [&](engine::StopFunc s) { handed.set_value(std::move(s)); });
  StringWriter w;
  std::thread t([&] { watchHealthy(*b, ctx, w, st_, {}, kInstallWindow, "install"); });
  // Blocks until the watch hands out its stop function, so the stop lands while the watch is
  // running on the other thread.
  auto stop = handed.get_future().get();
  stop();
  t.join();
  EXPECT_EQ(w.str(),
            "\n[quorl] checking web stays up for 1m0s\n"
            "[quorl] stopped checking: another action took over\n");
  // The stop function only holds a weak pointer to the finished watch's context.
  stop();  // after the watch ended: harmless
}

}  // namespace
}  // namespace quorl::podman
