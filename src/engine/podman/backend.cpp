#include "engine/podman/backend.h"

#include "base/text.h"
#include "engine/errors.h"

namespace quorl::podman {
namespace {

// The operations of the engine contract that later parts of the podman engine
// fill in answer this until then.
Error notBuilt(std::string_view op) {
  return Error(fmt::format("podman: {} is not available in this build yet", op),
               ErrorKind::kUnsupported);
}

}  // namespace

Backend::Backend(std::string socketPath, HostDeps deps)
    : deps_(std::move(deps)), http_(std::move(socketPath), *deps_.clock) {
  Probes host = HostProbes(deps_.runner, *deps_.clock);
  probes_ = deps_.probes;
  if (!probes_.jailOf) probes_.jailOf = host.jailOf;
  if (!probes_.listening) probes_.listening = host.listening;
  if (!probes_.logTail) probes_.logTail = host.logTail;
  if (!probes_.jailAddresses) probes_.jailAddresses = host.jailAddresses;
  if (deps_.net.runner == nullptr) deps_.net.runner = deps_.runner;
}

hostexec::Runner& Backend::runner() const {
  return deps_.runner ? *deps_.runner : hostexec::Default();
}

engine::Capabilities Backend::Capabilities() { return {}; }
Result<engine::Network> Backend::CreateNetwork(const ContextPtr&, const engine::NetworkSpec&) {
  return std::unexpected(notBuilt("CreateNetwork"));
}
Result<engine::Volume> Backend::CreateVolume(const ContextPtr&, const engine::VolumeSpec&) {
  return std::unexpected(notBuilt("CreateVolume"));
}
Result<std::vector<engine::DiskRow>> Backend::DiskUsage(const ContextPtr&) {
  return std::unexpected(notBuilt("DiskUsage"));
}
Result<engine::Stream> Backend::Down(const ContextPtr&, const stack::Stack&) {
  return std::unexpected(notBuilt("Down"));
}
Result<std::shared_ptr<engine::ExecSession>> Backend::Exec(const ContextPtr&,
                                                           const engine::ExecOptions&) {
  return std::unexpected(notBuilt("Exec"));
}
Result<std::vector<std::string>> Backend::ImageRepoDigests(const ContextPtr&,
                                                           const std::string&) {
  return std::unexpected(notBuilt("ImageRepoDigests"));
}
Result<engine::Stream> Backend::Logs(const ContextPtr&, const stack::Stack&, std::int64_t, bool,
                                     const std::vector<std::string>&) {
  return std::unexpected(notBuilt("Logs"));
}
std::vector<engine::NetworkKind> Backend::NetworkKinds() { return {}; }
Result<std::vector<engine::NetworkParent>> Backend::NetworkParents(const ContextPtr&) {
  return std::unexpected(notBuilt("NetworkParents"));
}
Result<std::vector<engine::Network>> Backend::Networks(const ContextPtr&) {
  return std::unexpected(notBuilt("Networks"));
}
Result<engine::PruneReport> Backend::Prune(const ContextPtr&, const engine::PruneOptions&) {
  return std::unexpected(notBuilt("Prune"));
}
engine::PruneCapabilities Backend::PruneCapabilities() { return {}; }
quorl::Status Backend::RemoveNetwork(const ContextPtr&, const std::string&, bool) {
  return std::unexpected(notBuilt("RemoveNetwork"));
}
quorl::Status Backend::RemoveVolume(const ContextPtr&, const std::string&, bool) {
  return std::unexpected(notBuilt("RemoveVolume"));
}
Result<engine::Stream> Backend::Restart(const ContextPtr&, const stack::Stack&) {
  return std::unexpected(notBuilt("Restart"));
}
Result<std::vector<engine::RunningImage>> Backend::RunningImages(const ContextPtr&,
                                                                 const stack::Stack&) {
  return std::unexpected(notBuilt("RunningImages"));
}
Result<engine::StackStatus> Backend::Status(const ContextPtr&, const stack::Stack&) {
  return std::unexpected(notBuilt("Status"));
}
quorl::Status Backend::StoreSMBCredentials(const std::string&, const std::string&,
                                           const std::string&) {
  return std::unexpected(notBuilt("StoreSMBCredentials"));
}
Result<engine::Stream> Backend::Up(const ContextPtr&, const stack::Stack&) {
  return std::unexpected(notBuilt("Up"));
}
Result<engine::Stream> Backend::Update(const ContextPtr&, const stack::Stack&,
                                       const std::vector<std::string>&) {
  return std::unexpected(notBuilt("Update"));
}
Result<engine::PortMap> Backend::UsedPorts(const ContextPtr&) {
  return std::unexpected(notBuilt("UsedPorts"));
}
Result<std::vector<engine::Volume>> Backend::Volumes(const ContextPtr&) {
  return std::unexpected(notBuilt("Volumes"));
}

engine::BackendPtr NewBackend() { return std::make_shared<Backend>(SocketPath()); }

engine::Descriptor EngineDescriptor() {
  engine::Descriptor d;
  d.name = "podman";
  d.description = "OCI containers via podman + podman-compose.";
  d.package = "podman";
  d.os = "";
  d.directorBundles = false;
  d.available = [] {
    engine::Availability a;
    a.usable = hostexec::LookPath("podman").has_value();
    if (!a.usable) a.reason = "podman not found in PATH";
    return a;
  };
  d.newBackend = [] { return NewBackend(); };
  return d;
}

}  // namespace quorl::podman
