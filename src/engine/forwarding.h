// engine::Forwarding: a backend that hands every operation to another one.
// Test engines derive from it and override only what they script, so they
// need not restate the whole contract. Thread-safe as its inner backend is.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/backend.h"

namespace quorl::engine {

// Every Backend method is overridden to call the same method on u_ with the same arguments and
// return its result unchanged. Forwarding derives from Backend alone, so a Forwarding itself
// answers no dynamic_cast to the optional interfaces such as Recreator, even when its inner
// backend implements them.
class Forwarding : public Backend {
 public:
  // inner must not be null: every method dereferences u_ without a check.
  explicit Forwarding(BackendPtr inner) : u_(std::move(inner)) {}

  Result<StackStatus> Status(const ContextPtr& c, const stack::Stack& s) override {
    return u_->Status(c, s);
  }
  engine::Capabilities Capabilities() override { return u_->Capabilities(); }
  Result<Network> CreateNetwork(const ContextPtr& c, const NetworkSpec& s) override {
    return u_->CreateNetwork(c, s);
  }
  Result<Volume> CreateVolume(const ContextPtr& c, const VolumeSpec& s) override {
    return u_->CreateVolume(c, s);
  }
  Result<std::vector<DiskRow>> DiskUsage(const ContextPtr& c) override { return u_->DiskUsage(c); }
  Result<Stream> Down(const ContextPtr& c, const stack::Stack& s) override {
    return u_->Down(c, s);
  }
  // The session comes straight from the inner backend, so its Close, Read and Write rules are the
  // inner engine's.
  Result<std::shared_ptr<ExecSession>> Exec(const ContextPtr& c, const ExecOptions& o) override {
    return u_->Exec(c, o);
  }
  Result<std::vector<std::string>> ImageRepoDigests(const ContextPtr& c,
                                                    const std::string& i) override {
    return u_->ImageRepoDigests(c, i);
  }
  // Arguments pass through in order: t is the tail line count, f the follow flag, n the container
  // names (empty for all).
  Result<Stream> Logs(const ContextPtr& c, const stack::Stack& s, std::int64_t t, bool f,
                      const std::vector<std::string>& n) override {
    return u_->Logs(c, s, t, f, n);
  }
  std::vector<NetworkKind> NetworkKinds() override { return u_->NetworkKinds(); }
  Result<std::vector<NetworkParent>> NetworkParents(const ContextPtr& c) override {
    return u_->NetworkParents(c);
  }
  Result<std::vector<Network>> Networks(const ContextPtr& c) override { return u_->Networks(c); }
  Result<PruneReport> Prune(const ContextPtr& c, const PruneOptions& o) override {
    return u_->Prune(c, o);
  }
  engine::PruneCapabilities PruneCapabilities() override { return u_->PruneCapabilities(); }
  // f is force; with it false, the inner backend's kInUse refusal reaches the caller unchanged.
  quorl::Status RemoveNetwork(const ContextPtr& c, const std::string& n, bool f) override {
    return u_->RemoveNetwork(c, n, f);
  }
  quorl::Status RemoveVolume(const ContextPtr& c, const std::string& n, bool f) override {
    return u_->RemoveVolume(c, n, f);
  }
  Result<Stream> Restart(const ContextPtr& c, const stack::Stack& s) override {
    return u_->Restart(c, s);
  }
  Result<std::vector<RunningImage>> RunningImages(const ContextPtr& c,
                                                  const stack::Stack& s) override {
    return u_->RunningImages(c, s);
  }
  // a, b and c are the server, user and password, in the order Backend::StoreSMBCredentials takes
  // them.
  quorl::Status StoreSMBCredentials(const std::string& a, const std::string& b,
                                    const std::string& c) override {
    return u_->StoreSMBCredentials(a, b, c);
  }
  // The returned Stream is the inner engine's own, so the caller must still read it to the end or
  // close it.
  Result<Stream> Up(const ContextPtr& c, const stack::Stack& s) override { return u_->Up(c, s); }
  Result<Stream> Update(const ContextPtr& c, const stack::Stack& s,
                        const std::vector<std::string>& n) override {
    return u_->Update(c, s, n);
  }
  Result<PortMap> UsedPorts(const ContextPtr& c) override { return u_->UsedPorts(c); }
  Result<std::vector<Volume>> Volumes(const ContextPtr& c) override { return u_->Volumes(c); }

 private:
  // Shared with every other holder of the same BackendPtr; the wrapper keeps the inner backend
  // alive for as long as it lives.
  BackendPtr u_;
};

}  // namespace quorl::engine
