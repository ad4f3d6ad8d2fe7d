/*
 * Builds the podman Backend from its host dependencies and reports what the podman engine offers.
 * The constructor wires up the HTTP client, the SMB configuration helper and a container-listing
 * cache, then fills any missing probe from the host's own. Changes run through ops_ and drop the
 * container cache both before the work starts and after it ends, so listings are read again.
 * RealHostDeps takes the CNI folders from Host(), and EngineDescriptor registers the engine with
 * its availability check.
 */
#include "engine/podman/backend.h"

#include "engine/platform.h"

#include "base/text.h"
#include "engine/errors.h"
#include "engine/podman/exec.h"

namespace quorl::podman {

Backend::Backend(std::string socketPath, HostDeps deps)
    : deps_(std::move(deps)),
      http_(std::move(socketPath), deps_.apiClock ? *deps_.apiClock : *deps_.clock),
      nsmb_(deps_.nsmbConf,
            deps_.scramble ? deps_.scramble : SmbutilScrambler(deps_.runner, *deps_.clock)),
      containers_([this](const ContextPtr& ctx) { return listAllContainers(*this, ctx); },
                  *deps_.clock) {
  // Host probes are always built; each probe left empty in deps_.probes is taken from them, while
  // given probes win.
  Probes host = HostProbes(deps_.runner, *deps_.clock);
  probes_ = deps_.probes;
  if (!probes_.jailOf) probes_.jailOf = host.jailOf;
  if (!probes_.listening) probes_.listening = host.listening;
  if (!probes_.logTail) probes_.logTail = host.logTail;
  if (!probes_.jailAddresses) probes_.jailAddresses = host.jailAddresses;
  // The network helpers share the main runner unless they were given their own.
  if (deps_.net.runner == nullptr) deps_.net.runner = deps_.runner;
}

// Stops the operation threads while the other members, which the destructor body runs before,
// still exist.
Backend::~Backend() { ops_.Shutdown(); }

engine::Stream Backend::startChange(const ContextPtr& ctx, OpThreads::Work work) {
  // The cache is dropped before starting so a listing taken during the change is read fresh, and
  // dropped again after the work so the end state is re-read.
  containers_.Drop();
  return ops_.Start(ctx, [this, work = std::move(work)](const ContextPtr& c, Writer& w) {
    work(c, w);
    containers_.Drop();
  });
}

hostexec::Runner& Backend::runner() const {
  // Falls back to hostexec::Default() when no runner was injected.
  return deps_.runner ? *deps_.runner : hostexec::Default();
}

namespace {
// Shown with the networks while containers cannot get an address of their own.
constexpr char kEpairNote[] =
    "Giving containers their own address on your network needs the epair CNI plugin, which is "
    "not installed. The plugin is not in the ports tree yet: download it from its project's "
    "release page to /usr/local/libexec/cni/epair and make it executable (chmod 755 "
    "/usr/local/libexec/cni/epair), or, once the port exists, install it with "
    "\"pkg install tarnlink\".";
}  // namespace

engine::Capabilities Backend::Capabilities() {
  engine::Capabilities c;
  c.remoteVolumes = true;  // NFS and SMB volumes (volumes.cpp)
  c.networkRemove = true;
  // The note is set only while the epair CNI plugin is missing.
  if (!cniPlugin("epair")) c.networkNote = kEpairNote;
  // An update names single services, recreates their dependents with them
  // (lifecycle.cpp), and a service's image can be pinned to a digest.
  c.updateServices = true;
  c.updateDependents = true;
  c.pinServices = true;
  c.keepsAddresses = false;
  c.restartPolicies = {"unless-stopped", "always", "on-failure", "no"};
  c.restartOnExit = true;
  c.directorBundles = false;
  return c;
}
Result<std::shared_ptr<engine::ExecSession>> Backend::Exec(const ContextPtr& ctx,
                                                           const engine::ExecOptions& opts) {
  ExecHost host;
  host.runner = deps_.runner;
  // The exec session uses the injected runner for its commands and also for reaping.
  host.reap.runner = deps_.runner;
  QUORL_ASSIGN_OR_RETURN(auto session, OpenExec(ctx, socketPath(), opts, std::move(host)));
  return session;
}

HostDeps RealHostDeps() {
  HostDeps deps;
  const engine::HostSystem& host = engine::Host();
  deps.net.configDir = host.cniConfigDir;
  deps.net.leaseDir = host.cniLeaseDir;
  deps.net.resultDir = host.cniResultDir;
  // The compose tool is detected once here, with a background context.
  deps.compose = DetectComposeTool(hostexec::Default(), Context::Background());
  return deps;
}

engine::BackendPtr NewBackend() { return std::make_shared<Backend>(SocketPath(), RealHostDeps()); }

engine::Descriptor EngineDescriptor() {
  engine::Descriptor d;
  d.name = "podman";
  d.description = "OCI containers via podman + podman-compose.";
  d.package = "podman";
  d.os = "";
  d.directorBundles = false;
  // A missing podman binary makes the engine unusable. A ping that fails within two seconds only
  // adds a warning.
  d.available = [] {
    engine::Availability a;
    a.usable = hostexec::LookPath("podman").has_value();
    if (!a.usable) {
      a.reason = "podman not found in PATH";
      return a;
    }
    // The program is there; say so at start when its API does not answer
    // (the engine stays registered: the service may come up later).
    auto pinged = Ping(Context::WithTimeout(Context::Background(), std::chrono::seconds(2)));
    if (!pinged) a.warning = pinged.error().message();
    return a;
  };
  d.newBackend = [] { return NewBackend(); };
  return d;
}

}  // namespace quorl::podman
