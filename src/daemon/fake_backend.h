// FakeBackend: an engine::Backend for tests whose Status answers through a
// function; every other operation answers as the missing-engine placeholder.
#pragma once

#include <functional>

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

}  // namespace quorl::daemon::testing
