// The stop sequence on fake sessions, the injectable clock and a real HTTP
// server on a loopback port.
#include "daemon/shutdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "http/server.h"
#include "ops/stack_locks.h"

namespace quorl::daemon {
namespace {

using namespace std::chrono_literals;

// A terminal whose Close waits until the test opens its gate.
class GatedSession : public engine::ExecSession {
 public:
  // All sessions built from one shared_future open together when the test fulfils its promise.
  explicit GatedSession(std::shared_future<void> gate) : gate_(std::move(gate)) {}
  // Counts the call before blocking, so a test can see that a close has begun while the gate still
  // holds it; closed turns true only after the gate opens.
  quorl::Status Close() override {
    ++entered;
    gate_.wait();
    closed = true;
    return Ok();
  }
  // The stream calls do nothing: Read reports zero bytes and Write reports every byte taken.
  Result<std::size_t> Read(std::span<char>) override { return std::size_t{0}; }
  quorl::Status Resize(std::int64_t, std::int64_t) override { return Ok(); }
  Result<std::size_t> Write(std::string_view d) override { return d.size(); }

  std::atomic<int> entered{0};
  std::atomic<bool> closed{false};

 private:
  std::shared_future<void> gate_;
};

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps each line without its first 20 bytes and its last byte, under mu_ because the code
    // under test logs from threads of its own.
    SetLogSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      log_.emplace_back(l.substr(20, l.size() - 21));
    });
  }
  // Detaches the sink, whose lambda captures this, so later tests cannot write into a destroyed
  // fixture.
  void TearDown() override { SetLogSink({}); }
  // A copy taken under the lock, safe to compare while other threads may still log.
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return log_;
  }

  FakeClock clock_;
  std::mutex mu_;  // guards log_
  std::vector<std::string> log_;
};

TEST_F(ShutdownTest, TerminalsCloseInParallelAndLeaveTheSetThemselves) {
  ShellSet shells;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  auto a = std::make_shared<GatedSession>(gate);
  auto b = std::make_shared<GatedSession>(gate);
  auto removeA = shells.track(a);
  auto removeB = shells.track(b);
  EXPECT_EQ(shells.size(), 2u);

  // closeAll blocks until both closes return, so it runs on its own thread while the test watches
  // the sessions.
  std::thread closer([&] { shells.closeAll(5s, clock_); });
  // Both closes are under way before either may finish: they run side by side.
  while (a->entered == 0 || b->entered == 0) std::this_thread::yield();
  // Opening the gate lets both blocked closes finish, which lets closeAll return.
  open.set_value();
  closer.join();
  EXPECT_TRUE(a->closed && b->closed);
  EXPECT_EQ(lines(), (std::vector<std::string>{"closing 2 open terminal(s)"}));
  // Closing did not shrink the set; only the removal functions do that.
  EXPECT_EQ(shells.size(), 2u);
  removeA();
  // A second call of the same remover does nothing, so two removes in all bring the size from 2 to
  // 0.
  removeA();
  removeB();
  EXPECT_EQ(shells.size(), 0u);
  // With an empty set, closeAll logs nothing at all.
  shells.closeAll(5s, clock_);
  EXPECT_EQ(lines().size(), 1u) << "nothing to close logs nothing";
}

TEST_F(ShutdownTest, ATerminalThatDoesNotCloseIsGivenUpAtTheLimit) {
  ShellSet shells;
  std::promise<void> never;
  auto stuck = std::make_shared<GatedSession>(never.get_future().share());
  auto remove = shells.track(stuck);
  std::thread closer([&] { shells.closeAll(5s, clock_); });
  // Waits until closeAll has set its one timer on the fake clock, so the Advance below cannot pass
  // before the timer exists.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // Advancing by exactly the 5s limit is enough to give up on the stuck close.
  clock_.Advance(5s);
  closer.join();
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"closing 1 open terminal(s)",
                                      "terminals still closing after 5s; stopping anyway"}));
  never.set_value();  // lets the closer's own thread end
  remove();
}

TEST_F(ShutdownTest, SequenceEndsWatchesRefusesLocksCancelsRootAndDrainsServers) {
  ops::OpLocks locks(clock_);
  // An operation in its watch phase: ending the watch finishes it.
  ops::StackHold held = locks.lockStack("web");
  // A busy operation, labelled "up", that the stop sequence finds through storeBusy under "web".
  auto op = std::make_shared<ops::BusyOp>("up", clock_.Now());
  std::promise<void> stopped;
  // The stop callback releases the stack hold and fulfils stopped, so the wait for running
  // operations has nothing left to wait for.
  op->setStop([&] {
    held.release();
    stopped.set_value();
  });
  locks.storeBusy("web", op);

  http::Server server([](http::ResponseWriter&, http::Request&) {});
  auto listener = http::Listener::Tcp("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message();
  // Serve blocks on its own thread until the server is shut down.
  std::thread serving([&] { ASSERT_TRUE(server.Serve(std::move(*listener))); });
  HTTPServers servers;
  servers.add(&server);
  // The null server is ignored by add, so shutdownAll sees only the real one.
  servers.add(nullptr);
  ShellSet shells;
  ContextPtr root = Context::WithCancel(Context::Background());

  runStopSequence("terminated", StopPlan{.locks = &locks,
                                         .rootCtx = root,
                                         .shells = &shells,
                                         .servers = &servers,
                                         .clock = &clock_});
  serving.join();  // Serve returned: the server was shut down
  EXPECT_EQ(stopped.get_future().wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(root->Done());
  EXPECT_TRUE(locks.stopping());
  EXPECT_FALSE(locks.lockStack("other")) << "new operations are refused";
  // A single line: no terminals to close and no operation still busy, so the sequence logs nothing
  // else.
  EXPECT_EQ(lines(), (std::vector<std::string>{"terminated: stopping"}));
}

TEST_F(ShutdownTest, AnOperationThatOutlastsTheLimitIsNamedAndTheSequenceGoesOn) {
  ops::OpLocks locks(clock_);
  // Locked as b-stack, then a-stack; the log lists them in name order, not lock order.
  ops::StackHold a = locks.lockStack("b-stack");
  ops::StackHold b = locks.lockStack("a-stack");
  HTTPServers servers;
  ShellSet shells;
  std::atomic<bool> done{false};
  // The sequence waits on fake timers, so it runs on its own thread while this one drives the
  // clock.
  std::thread seq([&] {
    runStopSequence("interrupt", StopPlan{.locks = &locks,
                                          .rootCtx = nullptr,
                                          .shells = &shells,
                                          .servers = &servers,
                                          .clock = &clock_});
    done = true;
  });
  // Advances 100ms whenever a timer is pending, until the sequence ends; 600 such steps reach the
  // 60s operation limit, logged as 1m0s.
  while (!done) {
    if (clock_.PendingTimers() > 0) {
      clock_.Advance(100ms);
    } else {
      std::this_thread::yield();
    }
  }
  seq.join();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "interrupt: stopping",
                         "waiting up to 1m0s for [a-stack b-stack]",
                         "stopping with [a-stack b-stack] still busy after 1m0s",
                     }));
}

TEST_F(ShutdownTest, SignalWatcherWithoutASignalEndsQuietly) {
  std::atomic<bool> called{false};
  {
    // Destroyed at once without any signal: the destructor wakes and joins the thread and never
    // calls onSignal.
    SignalWatcher w([&](int) { called = true; });
  }
  EXPECT_FALSE(called);
  EXPECT_EQ(stopSignalName(SIGTERM), "terminated");
  EXPECT_EQ(stopSignalName(SIGINT), "interrupt");
}

}  // namespace
}  // namespace quorl::daemon
