/*
 * Exercises OpLocks through its public methods: racing lockStackAs calls, release on another
 * thread, the bare lock, stopping, takeover of a watching holder, refusal texts, the stack-busy
 * events, the output buffer and the shutdown wait. Tests with a FakeClock run the blocking call on
 * a second thread while driveUntil moves time from the test thread, one step per sleep, so a 15 s
 * limit passes at once. Watches start through engine::WatchStarted on a context from watchable,
 * which hands the stop function to the stack's busy record.
 */
#include "ops/stack_locks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/watch.h"
#include "ops/event_hub.h"
#include "ops/output_buffers.h"

namespace quorl::ops {
namespace {

using namespace std::chrono_literals;

// Adds the process id and the test's name, so entries in process-wide state that lockStackAs
// touches, such as actionOutput(), don't carry over from another test or another run.
std::string uniqueName(const std::string& base) {
  return base + "-" + std::to_string(::getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Moves the clock by step whenever somebody sleeps on it, until done.
int driveUntil(FakeClock& clock, const std::atomic<bool>& done, std::chrono::milliseconds step) {
  int steps = 0;
  while (!done) {
    // Advancing only while a timer is pending makes each step answer one sleep of the waiting
    // thread; advancing with nobody asleep would move time that no poll observes.
    if (clock.PendingTimers() == 0) {
      std::this_thread::yield();
      continue;
    }
    clock.Advance(step);
    ++steps;
  }
  return steps;
}

// Each of fifty rounds releases eight threads together through the barrier; exactly one may win,
// and a loser's text depends on whether the winner had stored its record when the loser looked.
TEST(StackLocks, RacingLockStackAsHasExactlyOneWinner) {
  OpLocks locks;
  for (int round = 0; round < 50; ++round) {
    const std::string name = uniqueName("race") + std::to_string(round);
    constexpr int kThreads = 8;
    std::barrier sync(kThreads);
    std::atomic<int> wins{0};
    std::vector<StackHold> holds(kThreads);
    std::vector<std::string> refusals(kThreads);
    {
      // These jthreads join when the enclosing block ends, so holds, wins and refusals are final
      // before the checks.
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          sync.arrive_and_wait();
          holds[i] = locks.lockStackAs(name, "up");
          if (holds[i]) {
            ++wins;
          } else {
            refusals[i] = locks.anotherOperation(name);
          }
        });
      }
    }
    EXPECT_EQ(wins.load(), 1);
    for (const std::string& r : refusals) {
      if (r.empty()) continue;
      // The winner's text, or the generic one when it looked before the record.
      EXPECT_TRUE(r.starts_with(name + " is starting (for ") ||
                  r == "another operation is already running on this stack; wait for it to finish")
          << r;
    }
    // Destroying the holds releases the winner; lockStack succeeding then shows the lock came
    // back, and its own temporary hold is released at the end of the statement.
    holds.clear();  // releases the winner
    EXPECT_TRUE(locks.lockStack(name));
  }
}

TEST(StackLocks, ReleaseFromAnotherThreadFreesTheStack) {
  OpLocks locks;
  const std::string name = uniqueName("web");
  StackHold hold = locks.lockStackAs(name, "update");
  ASSERT_TRUE(hold);
  EXPECT_EQ(locks.busyWith(name), "update");
  // The hold moves into the lambda, so the record removal and the unlock run on the other thread;
  // join() makes the checks below see their effects.
  std::jthread([h = std::move(hold)]() mutable { h.release(); }).join();
  EXPECT_EQ(locks.busyWith(name), "");
  EXPECT_EQ(locks.loadBusy(name), nullptr);
  EXPECT_TRUE(locks.lockStack(name));
}

// A bare hold stores no record, so busyWith shows nothing while lockStackAs is still refused, and
// the refusal falls back to the generic text with no action to name.
TEST(StackLocks, BareLockHasNoRecordAndRefusesOperations) {
  OpLocks locks;
  const std::string name = uniqueName("web");
  StackHold bare = locks.lockStackTakingOver(name);
  ASSERT_TRUE(bare);
  EXPECT_EQ(locks.busyWith(name), "");
  EXPECT_FALSE(locks.lockStackAs(name, "up"));
  EXPECT_EQ(locks.anotherOperation(name),
            "another operation is already running on this stack; wait for it to finish");
}

TEST(StackLocks, StoppingRefusesEveryLock) {
  OpLocks locks;
  const std::string name = uniqueName("web");
  locks.setStopping();
  EXPECT_FALSE(locks.lockStack(name));
  EXPECT_FALSE(locks.lockStackAs(name, "up"));
  EXPECT_EQ(locks.loadBusy(name), nullptr);
}

TEST(StackLocks, TakeOverEndsTheWatchAndGetsTheLock) {
  OpLocks locks;
  const std::string name = uniqueName("web");
  // Shared so the stop function can release the first hold from another thread.
  auto first = std::make_shared<StackHold>(locks.lockStackAs(name, "update"));
  ASSERT_TRUE(*first);
  ContextPtr ctx = locks.watchable(Context::Background(), name);
  std::jthread ender;
  // The watch's stop function ends the update's stream: it releases on its
  // own thread, as a request thread reading the end of the stream would.
  engine::WatchStarted(ctx, [&, first] { ender = std::jthread([first] { first->release(); }); });
  EXPECT_TRUE(locks.loadBusy(name)->watching());
  EXPECT_EQ(locks.busyWith(name), "") << "a watching operation shows no busy action";

  // lockStackAs finds the holder watching, calls its stop function, which releases on ender, and
  // polls until the lock is free; the record it then stores is its own, so watching() is false.
  StackHold second = locks.lockStackAs(name, "up");
  ASSERT_TRUE(second);
  EXPECT_EQ(locks.busyWith(name), "up");
  EXPECT_FALSE(locks.loadBusy(name)->watching());
}

// The stop function only counts and never releases, so the taker polls until the 15 s limit and
// returns an empty hold.
TEST(StackLocks, TakeOverGivesUpAfterFifteenSecondsOnTheClock) {
  FakeClock clock;
  OpLocks locks(clock);
  const std::string name = uniqueName("web");
  StackHold holder = locks.lockStackAs(name, "update");
  ASSERT_TRUE(holder);
  std::atomic<int> stops{0};
  engine::WatchStarted(locks.watchable(Context::Background(), name), [&] { ++stops; });

  const auto start = clock.Steady();
  std::atomic<bool> done{false};
  StackHold taken;
  std::jthread taker([&] {
    taken = locks.lockStackAs(name, "up");
    done = true;
  });
  // Each of the taker's sleeps gets one 50 ms step; 15 s at 50 ms per poll gives the 299 or more
  // steps checked below, and the upper bound on elapsed time allows two steps past the limit.
  int steps = driveUntil(clock, done, 50ms);
  taker.join();
  EXPECT_FALSE(taken);
  EXPECT_EQ(stops.load(), 1);
  EXPECT_GE(clock.Steady() - start, 15s);
  EXPECT_LE(clock.Steady() - start, 15s + 100ms);
  EXPECT_GE(steps, 299);
  // The watched update still holds the stack and is named in the refusal.
  EXPECT_EQ(locks.anotherOperation(name),
            name + " is updating (for 15s); wait for it to finish, or watch it in Output");
  // The failed takeover leaves the first record in place with its stop function still set, so it
  // still counts as watching.
  EXPECT_TRUE(locks.loadBusy(name)->watching()) << "the watch stays stopped";
}

TEST(StackLocks, TakerIsRefusedWhenAThirdOperationGetsTheStack) {
  FakeClock clock;
  OpLocks locks(clock);
  const std::string name = uniqueName("web");
  StackHold holder = locks.lockStackAs(name, "update");
  engine::WatchStarted(locks.watchable(Context::Background(), name), [] {});
  const auto start = clock.Steady();
  std::atomic<bool> done{false};
  StackHold taken;
  std::jthread taker([&] {
    taken = locks.lockStackAs(name, "up");
    done = true;
  });
  // Returns once the taker sleeps between polls, so the record is swapped before its next look.
  ASSERT_TRUE(clock.WaitForTimers(1));
  // Between two polls the stack changes hands.
  locks.storeBusy(name, std::make_shared<BusyOp>("deleting", clock.Now()));
  clock.Advance(50ms);
  taker.join();
  EXPECT_FALSE(taken);
  EXPECT_LT(clock.Steady() - start, 1s) << "no waiting out the 15 s";
}

TEST(StackLocks, RefusalTexts) {
  struct Case {
    std::string action;
    std::chrono::milliseconds elapsed;
    std::string want;  // after "<name> is "
  };
  // The cases pin the labels of known actions, the "busy (x)" form for an unknown one, and
  // durations rounded to whole seconds: 59.6 s gives 1m0s, 0.4 s gives 0s, 3723 s gives 1h2m3s.
  const std::vector<Case> cases = {
      {"up", 12s, "starting (for 12s)"},
      {"x", 3s, "busy (x) (for 3s)"},
      {"update", 59600ms, "updating (for 1m0s)"},
      {"down", 400ms, "stopping (for 0s)"},
      {"deleting", 3723s, "being deleted (for 1h2m3s)"},
      {"installing", 125s, "installing (for 2m5s)"},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    OpLocks locks(clock);
    const std::string name = "web";
    StackHold h = locks.lockStackAs(name, c.action);
    clock.Advance(c.elapsed);
    EXPECT_EQ(locks.anotherOperation(name),
              "web is " + c.want + "; wait for it to finish, or watch it in Output");
  }
}

TEST(StackLocks, BusyEventsComeInPairs) {
  EventHub hub;
  // The busy events go to the process event hub, so the test installs its own and subscribes
  // before any operation.
  setProcessEventHub(&hub);
  auto q = hub.subscribe();
  OpLocks locks;
  const std::string name = uniqueName("web");
  {
    StackHold h = locks.lockStackAs(name, "update");
    engine::WatchStarted(locks.watchable(Context::Background(), name), [] {});
  }
  // Uninstalled before hub leaves scope, so no later publish reaches a destroyed hub.
  setProcessEventHub(nullptr);
  std::vector<std::string> busy;
  std::string msg;
  bool first = true;
  while (q->Next(msg, 0ms) == EventQueue::Wait::kMessage) {
    if (first) {
      // Exactly these members, in this order.
      EXPECT_EQ(msg, R"({"busy":"update","name":")" + name + R"(","type":"stack-busy"})");
      first = false;
    }
    auto j = nlohmann::json::parse(msg);
    EXPECT_EQ(j["type"], "stack-busy");
    EXPECT_EQ(j["name"], name);
    busy.push_back(j["busy"]);
  }
  // The lock publishes "update" and the release ""; the "" between them follows the watch start,
  // when the stack stops showing a busy action.
  EXPECT_EQ(busy, (std::vector<std::string>{"update", "", ""}));
}

TEST(StackLocks, LockRestartsTheOutputBufferAndReleaseFinishesIt) {
  OpLocks locks;
  const std::string name = uniqueName("web");
  // A "down" buffer with text, so the checks show lockStackAs restarting it for "up" rather than
  // keeping it.
  actionOutput().start(name, "down")->Write("old output\n");
  StackHold h = locks.lockStackAs(name, "up");
  auto view = actionOutput().get(name);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->action, "up");
  EXPECT_EQ(view->text, "");
  EXPECT_FALSE(view->done);
  h.release();
  EXPECT_TRUE(actionOutput().get(name)->done);
}

TEST(StackLocks, ShutdownWaitStopsWatchesAndReportsHeldStacks) {
  FakeClock clock;
  OpLocks locks(clock);
  const std::string watched = uniqueName("watched"), stuck = uniqueName("stuck");
  // watched releases itself when its watch is stopped; stuck is a bare lock nobody releases.
  auto w = std::make_shared<StackHold>(locks.lockStackAs(watched, "update"));
  engine::WatchStarted(locks.watchable(Context::Background(), watched), [w] { w->release(); });
  StackHold s = locks.lockStack(stuck);
  std::vector<std::string> left;
  std::atomic<bool> done{false};
  std::jthread waiter([&] {
    left = locks.waitForOperations(1s);
    done = true;
  });
  // 100 ms steps match the wait's round, so each advance lets it stop the watches and test the
  // locks once; after 1 s it returns the stack still held.
  driveUntil(clock, done, 100ms);
  waiter.join();
  EXPECT_EQ(left, std::vector<std::string>{stuck});
  EXPECT_EQ(locks.loadBusy(watched), nullptr);
}

}  // namespace
}  // namespace quorl::ops
