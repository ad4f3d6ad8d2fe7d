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
#include "engine/unavailable.h"

namespace quorl::daemon::testing {

class FakeBackend : public engine::Backend {
 public:
  using StatusFn =
      std::function<Result<engine::StackStatus>(const ContextPtr&, const stack::Stack&)>;
  explicit FakeBackend(StatusFn status) : status_(std::move(status)) {}

  Result<engine::StackStatus> Status(const ContextPtr& ctx, const stack::Stack& st) override {
    return status_(ctx, st);
  }

  engine::Capabilities Capabilities() override { return u_->Capabilities(); }
  Result<engine::Network> CreateNetwork(const ContextPtr& c, const engine::NetworkSpec& s) override {
    return u_->CreateNetwork(c, s);
  }
  Result<engine::Volume> CreateVolume(const ContextPtr& c, const engine::VolumeSpec& s) override {
    return u_->CreateVolume(c, s);
  }
  Result<std::vector<engine::DiskRow>> DiskUsage(const ContextPtr& c) override {
    return u_->DiskUsage(c);
  }
  Result<engine::Stream> Down(const ContextPtr& c, const stack::Stack& s) override {
    return u_->Down(c, s);
  }
  Result<std::shared_ptr<engine::ExecSession>> Exec(const ContextPtr& c,
                                                    const engine::ExecOptions& o) override {
    return u_->Exec(c, o);
  }
  Result<std::vector<std::string>> ImageRepoDigests(const ContextPtr& c,
                                                    const std::string& i) override {
    return u_->ImageRepoDigests(c, i);
  }
  Result<engine::Stream> Logs(const ContextPtr& c, const stack::Stack& s, std::int64_t t, bool f,
                              const std::vector<std::string>& n) override {
    return u_->Logs(c, s, t, f, n);
  }
  std::vector<engine::NetworkKind> NetworkKinds() override { return u_->NetworkKinds(); }
  Result<std::vector<engine::NetworkParent>> NetworkParents(const ContextPtr& c) override {
    return u_->NetworkParents(c);
  }
  Result<std::vector<engine::Network>> Networks(const ContextPtr& c) override {
    return u_->Networks(c);
  }
  Result<engine::PruneReport> Prune(const ContextPtr& c, const engine::PruneOptions& o) override {
    return u_->Prune(c, o);
  }
  engine::PruneCapabilities PruneCapabilities() override { return u_->PruneCapabilities(); }
  quorl::Status RemoveNetwork(const ContextPtr& c, const std::string& n, bool f) override {
    return u_->RemoveNetwork(c, n, f);
  }
  quorl::Status RemoveVolume(const ContextPtr& c, const std::string& n, bool f) override {
    return u_->RemoveVolume(c, n, f);
  }
  Result<engine::Stream> Restart(const ContextPtr& c, const stack::Stack& s) override {
    return u_->Restart(c, s);
  }
  Result<std::vector<engine::RunningImage>> RunningImages(const ContextPtr& c,
                                                          const stack::Stack& s) override {
    return u_->RunningImages(c, s);
  }
  quorl::Status StoreSMBCredentials(const std::string& a, const std::string& b,
                                    const std::string& c) override {
    return u_->StoreSMBCredentials(a, b, c);
  }
  Result<engine::Stream> Up(const ContextPtr& c, const stack::Stack& s) override {
    return u_->Up(c, s);
  }
  Result<engine::Stream> Update(const ContextPtr& c, const stack::Stack& s,
                                const std::vector<std::string>& n) override {
    return u_->Update(c, s, n);
  }
  Result<engine::PortMap> UsedPorts(const ContextPtr& c) override { return u_->UsedPorts(c); }
  Result<std::vector<engine::Volume>> Volumes(const ContextPtr& c) override {
    return u_->Volumes(c);
  }

 private:
  StatusFn status_;
  engine::BackendPtr u_ = engine::Unavailable("fake");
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
