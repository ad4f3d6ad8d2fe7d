/*
 * Tests Server::upDetached, which starts a stack with no client waiting. It checks the recorded
 * output, the release of the stack lock, the failure kept in the stack's state and the single log
 * line when the stack is busy. A last test checks that DetachedRuns::stop cancels the run's
 * context, joins it and refuses later starts.
 */
#include "daemon/detached.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/log.h"
#include "daemon/fake_backend.h"
#include "daemon/server.h"
#include "daemon/test_support.h"
#include "ops/output_buffers.h"
#include "ops/stack_locks.h"

namespace quorl::daemon {
namespace {

using testing::ScriptedBackend;
using testing::TestServer;

class Detached : public ::testing::Test {
 protected:
  Detached()
      : backend(std::make_shared<ScriptedBackend>()),
        ts({testing::fakeDescriptor("podman", true, backend)}) {}
  void SetUp() override {
    // The runs log from their own threads, so each captured line is appended under mu.
    SetLogSink([this](std::string_view l) {
      std::lock_guard lk(mu);
      logs.emplace_back(l);
    });
    // The process id and the test name make the stack name distinct for each test and each
    // process.
    name = "adopted" + std::to_string(::getpid()) +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    stack::Stack st;
    st.name = name;
    st.compose = "services:\n  app:\n    image: busybox\n";
    ASSERT_TRUE(ts.manager->Save(st));
    stack::State state;
    // The state names podman, so the run uses the scripted backend given to the TestServer.
    state.engine = engine;
    ASSERT_TRUE(ts.manager->SaveState(name, state));
  }
  void TearDown() override { SetLogSink({}); }
  stack::State state() { return ts.manager->LoadState(name).value().value(); }

  std::string engine = "podman";
  std::shared_ptr<ScriptedBackend> backend;
  TestServer ts;
  std::string name;
  std::mutex mu;
  std::vector<std::string> logs;
};

TEST_F(Detached, StartsRecordsAndReleases) {
  backend->script["up"] = {"$ podman compose up -d\n", "started\n"};
  ts.server->upDetached(name, "start");
  // wait joins the run's thread, so the output and state read below are final.
  ts.server->detached().wait();
  auto out = ops::actionOutput().get(name);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "$ podman compose up -d\nstarted\n");
  EXPECT_TRUE(out->done);
  // The lock can be taken again only if the detached run released it.
  EXPECT_TRUE(ops::stackOps().lockStack(name));
  EXPECT_FALSE(state().last_failure);
}

TEST_F(Detached, BusyStackIsOnlyLogged) {
  // The held "update" lock makes up refuse before it reaches the backend, which is why
  // backend->ops stays empty and only one log line appears.
  ops::StackHold update = ops::stackOps().lockStackAs(name, "update");
  backend->script["up"] = {"never\n"};
  ts.server->upDetached(name, "start");
  ts.server->detached().wait();
  EXPECT_TRUE(backend->ops.empty());
  std::lock_guard lk(mu);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("start " + name + ": " + name + " is updating (for "), std::string::npos)
      << logs[0];
  EXPECT_EQ(ops::stackOps().busyWith(name), "update");
}

TEST_F(Detached, EngineThatCannotStartLeavesAnErrorLine) {
  ts.server->upDetached(name, "start");  // the script has no "up": it does not start
  ts.server->detached().wait();
  auto out = ops::actionOutput().get(name);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "[error] engine unavailable: up refused\n");
  ASSERT_TRUE(state().last_failure);
  EXPECT_EQ(state().last_failure->action, "start");
  EXPECT_EQ(state().last_failure->message, "engine unavailable: up refused");
}

TEST(DetachedRuns, StopCancelsAndJoins) {
  DetachedRuns runs;
  std::atomic<bool> ended{false};
  ASSERT_TRUE(runs.start([&](const ContextPtr& ctx) {
    // Blocks until stop cancels the root context; ended being true right after stop shows that
    // stop joined the thread.
    ctx->Wait();
    ended = true;
  }));
  runs.stop();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(runs.start([](const ContextPtr&) {}));
}

}  // namespace
}  // namespace quorl::daemon
