// The daemon tests' fake engine. FakeBackend: an engine::Backend whose Status
// answers through a function; every other operation answers as the
// missing-engine placeholder. ScriptedBackend: its stack operations write
// given lines into their streams from a thread of their own, as a real
// engine does, and remember what they were asked. One test at a time.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/pipe.h"
#include "engine/backend.h"
#include "engine/forwarding.h"
#include "engine/unavailable.h"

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

class ScriptedBackend : public FakeBackend {
 public:
  ScriptedBackend()
      : FakeBackend([this](const ContextPtr&, const stack::Stack&) -> Result<engine::StackStatus> {
          std::lock_guard lk(mu);
          return status;
        }) {}
  ~ScriptedBackend() override {
    for (auto& t : writers) t.join();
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

  // Lines each operation writes; an operation without lines does not start.
  std::map<std::string, std::vector<std::string>> script;
  // Runs on the engine's thread after the first line was taken by the reader.
  std::function<void(const std::string& op, const ContextPtr& ctx)> afterFirst;
  std::mutex mu;  // guards the fields below
  engine::StackStatus status;
  std::vector<std::string> ops;
  std::vector<std::string> updated;
  std::vector<std::string> logArgs;
  std::vector<std::jthread> writers;

 private:
  Result<engine::Stream> run(const std::string& op, const ContextPtr& ctx, const stack::Stack&) {
    auto it = script.find(op);
    if (it == script.end()) return Fail("engine unavailable: " + op + " refused");
    auto [reader, writer] = MakePipe();
    std::lock_guard lk(mu);
    ops.push_back(op);
    writers.emplace_back([this, op, ctx, lines = it->second, w = std::move(writer)]() mutable {
      bool first = true;
      for (const std::string& l : lines) {
        if (!w->Write(l)) break;
        if (first && afterFirst) afterFirst(op, ctx);
        first = false;
      }
      w->Close();
    });
    return engine::Stream(std::move(reader));
  }
};

}  // namespace quorl::daemon::testing
