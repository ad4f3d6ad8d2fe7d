// The three callers of the stack-operation runner (the up route, the
// detached start and start on boot) driven through the same engine scripts:
// each must leave the same output, outcome record, desired state and busy
// events.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/io.h"
#include "daemon/boot_start.h"
#include "daemon/fake_backend.h"
#include "daemon/server.h"
#include "daemon/test_support.h"
#include "daemon/test_writer.h"
#include "http/mux.h"
#include "http/request.h"
#include "ops/event_hub.h"
#include "ops/output_buffers.h"
#include "ops/stack_locks.h"

namespace quorl::daemon {
namespace {

using testing::RecordingWriter;
using testing::ScriptedBackend;
using testing::TestServer;

// A client that goes away after the first chunk.
class LeavingWriter : public RecordingWriter {
 public:
  // The first chunk is still recorded before gone is set, so the run sees the client leave only
  // from its second write on.
  Status Write(std::string_view data) override {
    auto s = RecordingWriter::Write(data);
    gone = true;
    return s;
  }
};

// A boot policy whose hostBooted() answers false; the boot case hands it to the BootStarter.
class NotBooted : public BootPolicy {
 public:
  bool hostBooted() override { return false; }
};

enum class Caller { kRoute, kDetached, kBoot };

struct Scenario {
  const char* what;
  std::vector<std::string> script;  // the engine's up output
  bool clientLeaves;                // the route's client goes away after the first chunk
  std::string failure;              // the recorded failure's message, "" for none
};

// Three scenarios run through three callers, nine runs in all. Each run gets a fresh backend and
// test server, so every caller must reach the same outcome from the same engine script.
TEST(StackRunner, EveryCallerLeavesTheSameRecord) {
  const std::vector<Scenario> scenarios = {
      {"success", {"$ podman compose up -d\n", "web started\n"}, false, ""},
      {"engine error", {"$ podman compose up -d\n", "[error] db failed\n"}, false, "db failed"},
      {"client leaves", {"$ podman compose up -d\n", "one\n", "two\n"}, true, ""},
  };
  const std::pair<Caller, std::string> callers[] = {
      {Caller::kRoute, "up"}, {Caller::kDetached, "start"}, {Caller::kBoot, "start on boot"}};
  for (const Scenario& sc : scenarios) {
    for (const auto& [caller, label] : callers) {
      SCOPED_TRACE(std::string(sc.what) + " via " + label);
      auto backend = std::make_shared<ScriptedBackend>();
      backend->script["up"] = sc.script;
      TestServer ts({testing::fakeDescriptor("podman", true, backend)});
      // Action output and stack locks are held process-wide, so the name joins the pid, the
      // caller's index and the scenario's index. For example, pid 4242 with kDetached (1) and
      // scenario 2 gives "runner4242x12". This keeps one run's output and lock from reaching the
      // next.
      const std::string name = "runner" + std::to_string(::getpid()) + "x" +
                               std::to_string(static_cast<int>(caller)) +
                               std::to_string(&sc - scenarios.data());
      stack::Stack st;
      st.name = name;
      st.compose = "services:\n  web:\n    image: busybox\n";
      ASSERT_TRUE(ts.manager->Save(st));
      stack::State state;
      state.engine = "podman";
      // Only the boot run starts with desired state "running". For the route and detached start,
      // the later check that every caller leaves "running" shows that the run itself wrote it.
      state.desired_state = caller == Caller::kBoot ? "running" : "stopped";
      ASSERT_TRUE(ts.manager->SaveState(name, state));

      // The hub is subscribed before the run and unset right after it, so the queue holds only the
      // busy events of this run.
      ops::EventHub hub;
      ops::setProcessEventHub(&hub);
      auto events = hub.subscribe();
      switch (caller) {
        case Caller::kRoute: {
          http::Mux api;
          ts.server->routes(api);
          http::Request r("POST", "/api/stacks/" + name + "/up");
          // An empty body of length 0 asks up for every service.
          r.SetBody(std::make_unique<StringReader>(""), 0);
          LeavingWriter leaving;
          RecordingWriter staying;
          // Both writers live for the whole case. Only the chosen one serves, and even a leaving
          // client is expected to get status 200.
          RecordingWriter& w = sc.clientLeaves ? leaving : staying;
          api.Serve(w, r);
          EXPECT_EQ(w.status(), 200);
          break;
        }
        case Caller::kDetached:
          // Waits for the detached job to end, so the output and the state are final before they
          // are checked.
          ts.server->upDetached(name, label);
          ts.server->detached().wait();
          break;
        case Caller::kBoot: {
          BootOptions o;
          o.policy = std::make_shared<NotBooted>();
          BootStarter boot(*ts.server, o);
          boot.run();
          break;
        }
      }
      ops::setProcessEventHub(nullptr);

      // The whole script is expected in the recorded output even when the client left after the
      // first chunk.
      std::string whole;
      for (const std::string& l : sc.script) whole += l;
      auto out = ops::actionOutput().get(name);
      ASSERT_TRUE(out);
      EXPECT_EQ(out->text, whole);
      EXPECT_TRUE(out->done);
      // value() throws when the load failed or no record exists, so this line fails the run in
      // either case.
      auto after = ts.manager->LoadState(name).value().value();
      EXPECT_EQ(after.desired_state, "running");
      if (sc.failure.empty()) {
        EXPECT_FALSE(after.last_failure);
      } else {
        ASSERT_TRUE(after.last_failure);
        EXPECT_EQ(after.last_failure->message, sc.failure);
        // The recorded action is the caller's label ("up", "start" or "start on boot"), even
        // though every caller runs the same engine up.
        EXPECT_EQ(after.last_failure->action, label);
      }
      std::vector<std::string> busy;
      std::string msg;
      // A zero wait drains only events that are already queued. Events for other stacks or of
      // other types are skipped.
      while (events->Next(msg, std::chrono::milliseconds(0)) == ops::EventQueue::Wait::kMessage) {
        auto j = nlohmann::json::parse(msg);
        if (j["type"] == "stack-busy" && j["name"] == name) busy.push_back(j["busy"]);
      }
      // Exactly two busy events are expected: "up" when the lock is taken and "" when it is
      // released, whichever caller ran.
      EXPECT_EQ(busy, (std::vector<std::string>{"up", ""}));
      // Taking the lock only succeeds when no hold is left over from the run.
      EXPECT_TRUE(ops::stackOps().lockStack(name)) << "the lock is released";
      // The scripted backend must have run exactly one up and no other operation.
      EXPECT_EQ(backend->ops, std::vector<std::string>{"up"});
    }
  }
}

}  // namespace
}  // namespace quorl::daemon
