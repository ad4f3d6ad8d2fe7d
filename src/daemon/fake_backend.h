// The daemon tests' fake engine. FakeBackend: an engine::Backend whose Status
// answers through a function; every other operation answers as the
// missing-engine placeholder. PortsBackend: a FakeBackend whose containers
// hold given ports. ScriptedBackend: its stack operations write
// given lines into their streams from a thread of their own, as a real
// engine does, remember what they were asked, and can keep a state per
// stack that the operations change. One test at a time.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/pipe.h"
#include "engine/backend.h"
#include "engine/forwarding.h"
#include "engine/unavailable.h"
#include "stack/stack.h"

namespace quorl::daemon::testing {

class FakeBackend : public engine::Forwarding {
 public:
  using StatusFn =
      std::function<Result<engine::StackStatus>(const ContextPtr&, const stack::Stack&)>;
  explicit FakeBackend(StatusFn status)
      : engine::Forwarding(engine::Unavailable("fake")), status_(std::move(status)) {}

  Result<engine::StackStatus> Status(const ContextPtr& ctx, const stack::Stack& st) override {
    return status_(ctx, st);
  }

 private:
  StatusFn status_;
};

// An engine whose status is empty and whose containers hold the given ports.
class PortsBackend : public FakeBackend {
 public:
  explicit PortsBackend(engine::PortMap used)
      : FakeBackend([](const ContextPtr&, const stack::Stack&) -> Result<engine::StackStatus> {
          return engine::StackStatus{};
        }),
        used_(std::move(used)) {}
  Result<engine::PortMap> UsedPorts(const ContextPtr&) override { return used_; }

 private:
  engine::PortMap used_;
};

class ScriptedBackend : public FakeBackend {
 public:
  ScriptedBackend()
      : FakeBackend([this](const ContextPtr& ctx, const stack::Stack& st) {
          return answerStatus(ctx, st);
        }) {}
  ~ScriptedBackend() override {
    for (auto& t : writers) t.join();
  }

  engine::Capabilities Capabilities() override {
    {
      std::lock_guard lk(mu);
      if (capabilities) return *capabilities;
    }
    return FakeBackend::Capabilities();
  }

  Result<engine::Stream> Up(const ContextPtr& c, const stack::Stack& s) override {
    return run("up", c, s);
  }
  Result<engine::Stream> Down(const ContextPtr& c, const stack::Stack& s) override {
    return run("down", c, s);
  }
  Result<engine::Stream> Restart(const ContextPtr& c, const stack::Stack& s) override {
    return run("restart", c, s);
  }
  Result<engine::Stream> Update(const ContextPtr& c, const stack::Stack& s,
                                const std::vector<std::string>& services) override {
    {
      std::lock_guard lk(mu);
      updated = services;
    }
    return run("update", c, s);
  }
  Result<engine::Stream> Logs(const ContextPtr& c, const stack::Stack& s, std::int64_t tail,
                              bool follow, const std::vector<std::string>& names) override {
    {
      std::lock_guard lk(mu);
      logArgs = {std::to_string(tail), follow ? "follow" : "once"};
      logArgs.insert(logArgs.end(), names.begin(), names.end());
    }
    return run("logs", c, s);
  }

  // Every call so far as "<op> <stack>" ("status web", "up web"), in order.
  std::vector<std::string> callsSoFar() {
    std::lock_guard lk(mu);
    return calls;
  }

  // Lines each operation writes; an operation without lines does not start.
  std::map<std::string, std::vector<std::string>> script;
  // Runs on the engine's thread after the first line was taken by the reader.
  std::function<void(const std::string& op, const ContextPtr& ctx)> afterFirst;
  // Operations wait for their context to end before they write.
  bool hang = false;
  std::mutex mu;  // guards the fields below
  // What Status answers for a stack that states does not name.
  engine::StackStatus status;
  // The state of each stack named here, answered by Status with one
  // container "<stack>-web-1" of service "web" in that state.
  std::map<std::string, std::string> states;
  // The state an operation leaves its stack in once its lines are written
  // ("up" -> "running"); an operation not named leaves states alone.
  std::map<std::string, std::string> stateAfter;
  // What Capabilities answers; the placeholder's when unset.
  std::optional<engine::Capabilities> capabilities;
  std::vector<std::string> ops;
  std::vector<std::string> calls;
  std::vector<std::string> updated;
  std::vector<std::string> logArgs;
  std::vector<std::jthread> writers;

 private:
  Result<engine::StackStatus> answerStatus(const ContextPtr& ctx, const stack::Stack& st) {
    std::lock_guard lk(mu);
    calls.push_back("status " + st.name);
    auto it = states.find(st.name);
    if (it == states.end()) return status;
    if (ctx->Done()) return Fail("status: context ended");
    engine::StackStatus s;
    s.state = it->second;
    engine::ContainerStatus c;
    c.name = st.name + "-web-1";
    c.service = "web";
    c.state = s.state;
    s.containers.emplace({c});
    return s;
  }

  Result<engine::Stream> run(const std::string& op, const ContextPtr& ctx, const stack::Stack& st) {
    std::lock_guard lk(mu);
    calls.push_back(op + " " + st.name);
    auto it = script.find(op);
    if (it == script.end()) return Fail("engine unavailable: " + op + " refused");
    auto [reader, writer] = MakePipe();
    ops.push_back(op);
    writers.emplace_back(
        [this, op, ctx, name = st.name, lines = it->second, w = std::move(writer)]() mutable {
          if (hang) ctx->Wait();
          bool first = true;
          for (const std::string& l : lines) {
            if (!w->Write(l)) break;
            if (first && afterFirst) afterFirst(op, ctx);
            first = false;
          }
          {
            std::lock_guard lk(mu);
            if (auto after = stateAfter.find(op); after != stateAfter.end() && !ctx->Done()) {
              states[name] = after->second;
            }
          }
          w->Close();
        });
    return engine::Stream(std::move(reader));
  }
};

}  // namespace quorl::daemon::testing
