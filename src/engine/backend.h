// engine::Backend: the one place where the daemon meets a container engine.
// Every engine (podman, AppJail, the Unavailable placeholder) implements it;
// capabilities only some engines have are the optional interfaces below, which
// callers discover with dynamic_cast on the backend they hold:
//   if (auto* r = dynamic_cast<engine::Recreator*>(backend.get())) r->Recreate(...);
// Backends are shared (std::shared_ptr) by every request thread and background
// loop; implementations must be safe for concurrent calls, also for one stack.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/pipe.h"
#include "engine/records.h"

namespace quorl::stack {
struct Stack;
}

namespace quorl::engine {

// The read end of an operation stream. The engine's thread writes plain text
// lines ("$ cmd", "[quorl] ", "[warn] ", "[error] ") and closes its end when the
// work is over; success or failure is told only by the text. The pipe has no
// buffer: the caller must read to the end, or close the reader to give up.
using Stream = std::shared_ptr<PipeReader>;

// Host port text ("8080/tcp") -> the name of the container that holds it.
using PortMap = std::map<std::string, std::string>;

// Answers whether a container or project belongs to a stack (name, project).
using ManagedTest = std::function<bool(const std::string& name, const std::string& project)>;

// An interactive terminal inside a container or jail. Read and Write may run
// on different threads at once; Close ends everything the session started and
// may be called more than once, from any thread.
class ExecSession {
 public:
  virtual ~ExecSession() = default;
  virtual quorl::Status Close() = 0;
  // Terminal output; blocks until some arrives. The end of the session is an
  // error (kind kEof).
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  virtual quorl::Status Resize(std::int64_t columns, std::int64_t rows) = 0;
  // Terminal input.
  virtual Result<std::size_t> Write(std::string_view data) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual engine::Capabilities Capabilities() = 0;
  virtual Result<Network> CreateNetwork(const ContextPtr& ctx, const NetworkSpec& spec) = 0;
  virtual Result<Volume> CreateVolume(const ContextPtr& ctx, const VolumeSpec& spec) = 0;
  virtual Result<std::vector<DiskRow>> DiskUsage(const ContextPtr& ctx) = 0;
  virtual Result<Stream> Down(const ContextPtr& ctx, const stack::Stack& st) = 0;
  virtual Result<std::shared_ptr<ExecSession>> Exec(const ContextPtr& ctx,
                                                    const ExecOptions& opts) = 0;
  virtual Result<std::vector<std::string>> ImageRepoDigests(const ContextPtr& ctx,
                                                            const std::string& image) = 0;
  // tail: lines per container; containers: names to show, empty = all of the stack's.
  virtual Result<Stream> Logs(const ContextPtr& ctx, const stack::Stack& st, std::int64_t tail,
                              bool follow, const std::vector<std::string>& containers) = 0;
  virtual std::vector<NetworkKind> NetworkKinds() = 0;
  virtual Result<std::vector<NetworkParent>> NetworkParents(const ContextPtr& ctx) = 0;
  virtual Result<std::vector<Network>> Networks(const ContextPtr& ctx) = 0;
  virtual Result<PruneReport> Prune(const ContextPtr& ctx, const PruneOptions& opts) = 0;
  virtual engine::PruneCapabilities PruneCapabilities() = 0;
  // force false: refuses while something is attached, with an error of kind kInUse.
  virtual quorl::Status RemoveNetwork(const ContextPtr& ctx, const std::string& name,
                                      bool force) = 0;
  virtual quorl::Status RemoveVolume(const ContextPtr& ctx, const std::string& name,
                                     bool force) = 0;
  virtual Result<Stream> Restart(const ContextPtr& ctx, const stack::Stack& st) = 0;
  virtual Result<std::vector<RunningImage>> RunningImages(const ContextPtr& ctx,
                                                          const stack::Stack& st) = 0;
  // On failure the caller shows an empty state text (not "unknown").
  virtual Result<StackStatus> Status(const ContextPtr& ctx, const stack::Stack& st) = 0;
  virtual quorl::Status StoreSMBCredentials(const std::string& server, const std::string& user,
                                            const std::string& password) = 0;
  virtual Result<Stream> Up(const ContextPtr& ctx, const stack::Stack& st) = 0;
  // services: service names; empty = all.
  virtual Result<Stream> Update(const ContextPtr& ctx, const stack::Stack& st,
                                const std::vector<std::string>& services) = 0;
  virtual Result<PortMap> UsedPorts(const ContextPtr& ctx) = 0;
  virtual Result<std::vector<Volume>> Volumes(const ContextPtr& ctx) = 0;
};

using BackendPtr = std::shared_ptr<Backend>;

// ---- Optional capabilities -------------------------------------------------

// Recreates the named services with the saved configuration.
class Recreator {
 public:
  virtual ~Recreator() = default;
  virtual Result<Stream> Recreate(const ContextPtr& ctx, const stack::Stack& st,
                                  const std::vector<std::string>& services) = 0;
};

// Brings a freshly installed stack up and watches it afterwards.
class InstallWatcher {
 public:
  virtual ~InstallWatcher() = default;
  virtual Result<Stream> UpWatched(const ContextPtr& ctx, const stack::Stack& st) = 0;
};

// Lists what no stack owns; removes the container a stack was adopted from.
class Adopter {
 public:
  virtual ~Adopter() = default;
  virtual quorl::Status RemoveContainer(const ContextPtr& ctx, const std::string& id) = 0;
  virtual Result<std::vector<Unmanaged>> UnmanagedContainers(const ContextPtr& ctx,
                                                             const ManagedTest& managed) = 0;
};

// Names that could be adopted, without inspecting them.
class AdoptableNamer {
 public:
  virtual ~AdoptableNamer() = default;
  virtual Result<std::vector<std::string>> AdoptableNames(const ContextPtr& ctx,
                                                          const ManagedTest& managed) = 0;
};

// Host paths mounted into any container, running or stopped.
class MountLister {
 public:
  virtual ~MountLister() = default;
  virtual Result<std::vector<std::string>> HostMounts(const ContextPtr& ctx) = 0;
};

// An image's exposed ports as texts such as "80/tcp".
class ImageExposer {
 public:
  virtual ~ImageExposer() = default;
  virtual Result<std::vector<std::string>> ImageExposedPorts(const ContextPtr& ctx,
                                                             const std::string& image) = 0;
};

// What a DHCP server on a parent interface hands out.
class SegmentProber {
 public:
  virtual ~SegmentProber() = default;
  virtual Result<Segment> ProbeSegment(const ContextPtr& ctx, const std::string& parent) = 0;
};

// The host snippet that creates a parent for a LAN network.
class NetworkSetupper {
 public:
  virtual ~NetworkSetupper() = default;
  virtual Result<engine::ParentSetup> ParentSetup(const ContextPtr& ctx, const std::string& kind,
                                                  const std::string& interface,
                                                  const std::string& vlan) = 0;
};

// Blocks while the engine's own boot-time start is still running.
class BootSettler {
 public:
  virtual ~BootSettler() = default;
  virtual quorl::Status BootSettle(const ContextPtr& ctx) = 0;
};

// The jails a stack creates.
class JailOwner {
 public:
  virtual ~JailOwner() = default;
  virtual std::vector<std::string> StackJails(const stack::Stack& st) = 0;
};

// Text edits of an engine's own stack file; each returns the new text.
class SpecMountEditor {
 public:
  virtual ~SpecMountEditor() = default;
  virtual Result<std::string> AttachSpecBindMount(const std::string& spec,
                                                  const std::string& service,
                                                  const std::string& hostPath,
                                                  const std::string& destination,
                                                  const std::vector<std::string>& options) = 0;
  virtual Result<std::string> RemoveSpecMount(const std::string& spec, const std::string& service,
                                              const std::string& destination) = 0;
  virtual Result<std::string> SetSpecMountOptions(const std::string& spec,
                                                  const std::string& service,
                                                  const std::string& destination,
                                                  const std::vector<std::string>& options) = 0;
};

// ---- Registration ----------------------------------------------------------

// Whether an engine can be used on this host: the reason explains a refusal,
// the warning a usable but doubtful setup.
struct Availability {
  bool usable = false;
  std::string reason;
  std::string warning;
};

// One compiled-in record per engine, gathered at start-up.
struct Descriptor {
  std::string name;         // as stored in a stack's state ("podman", "appjail")
  std::string description;  // one sentence shown to the user
  std::string package;      // host packages that install the engine, blank-separated
  std::string os;           // the operating system the engine needs; "" = any
  bool directorBundles = false;  // installs apps from AppJail director bundles
  std::function<Availability()> available;
  std::function<BackendPtr()> newBackend;
};

}  // namespace quorl::engine
