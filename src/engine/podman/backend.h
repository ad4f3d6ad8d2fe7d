// podman::Backend: the podman engine's implementation of engine::Backend, and
// the foundations every podman routine shares: the API client over podman's
// socket, the one way a host command runs into an operation stream (with or
// without progress notices), the image pull with its size announcement and
// the free-space check before pulls. The backend keeps no state besides its
// client, socket path and host handles, so any number of threads may use it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/backend.h"
#include "engine/podman/client.h"
#include "engine/podman/compose_tool.h"
#include "engine/podman/lan.h"
#include "engine/podman/ops.h"
#include "engine/podman/probes.h"
#include "engine/podman/smb.h"
#include "engine/podman/volumes.h"
#include "engine/podman/shared_list.h"
#include "hostexec/runner.h"
#include "hostnet/hostnet.h"

namespace quorl::compose {
struct Project;
}

namespace quorl::podman {

// What a registry says about an image's download.
struct ImageSize {
  std::int64_t bytes = 0;   // compressed size of all layers
  std::int64_t layers = 0;
};
// The registry's size lookup (registry::ImageSize); may be slow or fail.
using ImageSizer = std::function<Result<ImageSize>(const ContextPtr& ctx, const std::string& ref)>;

// What a backend uses of the host; the defaults are the real host.
struct HostDeps {
  hostexec::Runner* runner = nullptr;  // null: hostexec::Default()
  Clock* clock = &RealClock();
  // The clock of the API requests' 10 s limit; null: clock.
  Clock* apiClock = nullptr;
  ImageSizer imageSize;                // null: sizes are unknown
  // Free bytes of the file system holding a path; null: freeBytes.
  std::function<Result<std::uint64_t>(const std::string& path)> freeSpace;
  Probes probes;                       // unset members: HostProbes()
  hostnet::Host net;
  // The LAN network kind (epair on a host bridge); null: not offered.
  std::shared_ptr<LanNetworks> lan;
  std::string cniPluginDir = "/usr/local/libexec/cni";
  // The SMB client configuration whose managed block holds SMB passwords.
  std::string nsmbConf = kNsmbConf;
  Scrambler scramble;   // null: SmbutilScrambler over runner and clock
  HostNames hostNames;  // null: the user database
  // The compose command of this host (DetectComposeTool at start).
  ComposeTool compose;
};

// The stream operations (Up, Down, Restart, Update, Logs, UpWatched,
// Recreate) run on threads the backend owns; destroying the backend ends
// them and waits for them. Status answers every stack from one shared
// listing of all containers (see shared_list.h), which the operations that
// change containers drop when they start and again when they end.
class Backend : public engine::Backend,
                public engine::Recreator,
                public engine::InstallWatcher,
                public engine::ImageExposer,
                public engine::SegmentProber,
                public engine::NetworkSetupper,
                public engine::MountLister,
                public engine::Adopter {
 public:
  explicit Backend(std::string socketPath, HostDeps deps = {});
  ~Backend() override;

  // ---- engine::Backend ----
  engine::Capabilities Capabilities() override;
  Result<engine::Network> CreateNetwork(const ContextPtr& ctx,
                                        const engine::NetworkSpec& spec) override;
  Result<engine::Volume> CreateVolume(const ContextPtr& ctx,
                                      const engine::VolumeSpec& spec) override;
  Result<std::vector<engine::DiskRow>> DiskUsage(const ContextPtr& ctx) override;
  Result<engine::Stream> Down(const ContextPtr& ctx, const stack::Stack& st) override;
  Result<std::shared_ptr<engine::ExecSession>> Exec(const ContextPtr& ctx,
                                                    const engine::ExecOptions& opts) override;
  Result<std::vector<std::string>> ImageRepoDigests(const ContextPtr& ctx,
                                                    const std::string& image) override;
  Result<engine::Stream> Logs(const ContextPtr& ctx, const stack::Stack& st, std::int64_t tail,
                              bool follow, const std::vector<std::string>& containers) override;
  std::vector<engine::NetworkKind> NetworkKinds() override;
  Result<std::vector<engine::NetworkParent>> NetworkParents(const ContextPtr& ctx) override;
  Result<std::vector<engine::Network>> Networks(const ContextPtr& ctx) override;
  Result<engine::PruneReport> Prune(const ContextPtr& ctx,
                                    const engine::PruneOptions& opts) override;
  engine::PruneCapabilities PruneCapabilities() override;
  quorl::Status RemoveNetwork(const ContextPtr& ctx, const std::string& name,
                              bool force) override;
  quorl::Status RemoveVolume(const ContextPtr& ctx, const std::string& name, bool force) override;
  Result<engine::Stream> Restart(const ContextPtr& ctx, const stack::Stack& st) override;
  Result<std::vector<engine::RunningImage>> RunningImages(const ContextPtr& ctx,
                                                          const stack::Stack& st) override;
  Result<engine::StackStatus> Status(const ContextPtr& ctx, const stack::Stack& st) override;
  quorl::Status StoreSMBCredentials(const std::string& server, const std::string& user,
                                    const std::string& password) override;
  Result<engine::Stream> Up(const ContextPtr& ctx, const stack::Stack& st) override;
  Result<engine::Stream> Update(const ContextPtr& ctx, const stack::Stack& st,
                                const std::vector<std::string>& services) override;
  Result<engine::PortMap> UsedPorts(const ContextPtr& ctx) override;
  Result<std::vector<engine::Volume>> Volumes(const ContextPtr& ctx) override;

  // ---- optional capabilities ----
  Result<engine::Stream> Recreate(const ContextPtr& ctx, const stack::Stack& st,
                                  const std::vector<std::string>& services) override;
  Result<engine::Stream> UpWatched(const ContextPtr& ctx, const stack::Stack& st) override;
  Result<std::vector<std::string>> ImageExposedPorts(const ContextPtr& ctx,
                                                     const std::string& image) override;
  Result<engine::Segment> ProbeSegment(const ContextPtr& ctx, const std::string& parent) override;
  Result<engine::ParentSetup> ParentSetup(const ContextPtr& ctx, const std::string& kind,
                                          const std::string& interface,
                                          const std::string& vlan) override;
  // Every absolute host path mounted into any container, cleaned, duplicates
  // kept; containers that vanish between the list and their inspect are
  // skipped (maintenance.cpp).
  Result<std::vector<std::string>> HostMounts(const ContextPtr& ctx) override;
  // Plain containers (with their recorded run commands, read on a bounded
  // pool of inspects) first, then compose projects, leaving out what the
  // test says a stack owns (adopt.cpp).
  Result<std::vector<engine::Unmanaged>> UnmanagedContainers(
      const ContextPtr& ctx, const engine::ManagedTest& managed) override;
  // `podman rm -f <id>`; the error carries podman's own words.
  quorl::Status RemoveContainer(const ContextPtr& ctx, const std::string& id) override;

  // ---- foundations for the engine's routines ----

  const SocketClient& http() const { return http_; }
  const std::string& socketPath() const { return http_.socketPath(); }
  hostexec::Runner& runner() const;
  Clock& clock() const { return *deps_.clock; }
  const Probes& probes() const { return probes_; }
  const hostnet::Host& net() const { return deps_.net; }
  const NsmbConf& nsmb() const { return nsmb_; }
  const ComposeTool& compose() const { return deps_.compose; }

  // Writes "$ name args...\n" to w, then runs the command in dir (its own
  // process group, stopped when ctx ends) with standard output and error into
  // w. The command's error (a non-zero exit is one).
  quorl::Status runStreaming(const ContextPtr& ctx, Writer& w, const std::string& dir,
                             const std::string& name, const std::vector<std::string>& args) const;
  // For each name: "\n<name>'s last log lines:\n" and `podman logs --tail 15
  // <name>`; failures are ignored.
  void lastLogs(const ContextPtr& ctx, Writer& w, const std::string& dir,
                const std::vector<std::string>& names) const;
  // runStreaming with a silence notice naming `what` (see notice.h).
  quorl::Status runNoticed(const ContextPtr& ctx, Writer& w, const std::string& dir,
                           const std::string& what, const std::string& name,
                           const std::vector<std::string>& args) const;
  // `podman pull <image>` with notices, announcing the download size first
  // when the registry tells it (5 s to ask).
  quorl::Status pullNoticed(const ContextPtr& ctx, Writer& w, const std::string& dir,
                            const std::string& image) const;
  // Compares the images' download size with the free space of podman's
  // storage: strict and short writes the "[error] not enough space" line and
  // fails with "not enough space for the images"; a tight fit (or a shortage
  // when not strict) writes a "[warn]" line. Unknown sizes, storage or free
  // space end the check silently.
  quorl::Status checkPullSpace(const ContextPtr& ctx, Writer& w,
                               const std::vector<std::string>& images, bool strict) const;
  // podman's storage folder ("store"."graphRoot" of libpod info).
  Result<std::string> graphRoot(const ContextPtr& ctx) const;

  // A file of that name exists in the CNI plugin folder.
  bool cniPlugin(const std::string& name) const;
  // The epair plugin lists the feature in its FEATURES answer (5 s at most).
  bool pluginSupports(const std::string& feature) const;
  // Every container's name by the networks it is on (names sorted).
  Result<std::map<std::string, std::vector<std::string>>> networkUsersAll(
      const ContextPtr& ctx) const;
  // Stream operation threads started so far and not yet joined.
  std::size_t pendingOps() const { return ops_.Pending(); }

 private:
  Result<engine::Network> createNAT(const ContextPtr& ctx, const engine::NetworkSpec& spec);
  // Starts an operation that changes a stack's containers: the shared
  // listing is dropped now and again once the work has returned, before its
  // stream ends, so a status asked after the stream's end sees the change.
  engine::Stream startChange(const ContextPtr& ctx, OpThreads::Work work);

  HostDeps deps_;
  SocketClient http_;
  Probes probes_;
  NsmbConf nsmb_;
  SharedContainerList containers_;
  // Last, so the operation threads are gone before anything they use.
  mutable OpThreads ops_;
};

// The running host's deps: its CNI folders and its compose command (asked of
// the installed tools, so call it once, at start).
HostDeps RealHostDeps();

// The backend on SocketPath() over the real host, as an engine backend.
engine::BackendPtr NewBackend();

// The compiled-in descriptor of the podman engine: usable when a program
// named "podman" is on the search path.
engine::Descriptor EngineDescriptor();

// The command line podman recorded when it created the container ("Config"
// "CreateCommand" of its inspect; empty when it kept none).
Result<std::vector<std::string>> createCommand(const Backend& b, const ContextPtr& ctx,
                                               const std::string& id);

// Bytes available to unprivileged users on the file system holding path.
Result<std::uint64_t> freeBytes(const std::string& path);

// The images of the project's services that have one (only the named
// services when some are named), in compose order, duplicates kept.
std::vector<std::string> servicesImages(const compose::Project& project,
                                        const std::vector<std::string>& services);

}  // namespace quorl::podman
