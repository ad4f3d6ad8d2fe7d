// The records of the engine contract: what engine operations take and return.
// Most of them are also JSON bodies of the API (see engine/json.h for their
// JSON forms). Plain values: copy them freely between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"

namespace quorl::engine {

// What an engine supports; shown to the web interface.
struct Capabilities {
  bool remoteVolumes = false;     // volumes on NFS and SMB servers can be created
  bool networkRemove = false;     // networks can be removed
  std::string networkNote;        // a note shown with the networks
  bool updateServices = false;    // an update can name single services
  bool updateDependents = false;  // updating a service recreates its dependents
  bool pinServices = false;       // a service's image can be pinned
  bool keepsAddresses = false;    // containers keep their addresses when recreated
  std::vector<std::string> restartPolicies;  // restart policies the engine honours
  bool restartOnExit = false;     // the engine restarts exited containers by policy
  bool directorBundles = false;
};

// A published port.
struct Port {
  std::int64_t hostPort = 0;
  std::int64_t containerPort = 0;
  std::string protocol;
};

// The state of one container of a stack.
struct ContainerStatus {
  std::string name;
  std::string id;
  std::string service;  // the compose service
  std::string state;    // "running", "starting", "crashed", "exited", "stopped", ...
  std::vector<Port> ports;
  std::vector<std::int64_t> exposed;  // exposed TCP ports
  std::int64_t restarts = 0;
  std::int64_t exitCode = 0;
  std::string detail;                            // why the state is what it is
  std::map<std::string, std::string> addresses;  // network name -> IPv4 address
  std::map<std::string, std::string> macs;       // network name -> MAC address
  std::string address;
};

// The state of a stack: "running", "partial", "stopped" or "unknown".
struct StackStatus {
  std::string state;
  // Absent (JSON null) when the engine reported no list at all; an empty list
  // is written as [].
  std::optional<std::vector<ContainerStatus>> containers;
  // Zero for a fresh answer; for an answer served from a cache because the
  // engine did not answer in time, when the cached answer was taken.
  Clock::SysTime staleSince{};
};

// A network as listed.
struct Network {
  std::string name;
  std::string driver;
  std::string subnet;
  std::string gateway;
  std::vector<std::string> usedBy;  // stacks or containers on it
  bool isPrivate = false;           // JSON "private"
  std::string ownedBy;
  bool leftover = false;
  std::string wireWarning;
  std::string problem;
  std::vector<std::string> engines;
  std::string subnet6;
  std::string gateway6;
  std::string addressSource;
  bool isStatic = false;  // JSON "static"
  std::string bridge;     // the host bridge the network uses
};

// A request to create a network.
struct NetworkSpec {
  std::string name;
  std::string kind;
  std::string parent;
  std::string addressSource;
  std::string subnet6;
  std::string gateway6;
  std::string forEngine;  // JSON "for"
  std::string subnet;
  std::string gateway;
  std::int64_t mtu = 0;
  std::string rangeStart;
  std::string rangeEnd;
  std::string description;
};

// A host configuration snippet that creates a parent interface.
struct ParentSetup {
  std::string id;
  std::string label;
  std::string snippet;
  std::string note;
  std::vector<std::string> inputs;
  std::string interface;
  std::string vlan;
};

struct ParentInterface {
  std::string name;
  std::string detail;
  bool uplink = false;
};

// A kind of network an engine can create, with what its dialog offers.
struct NetworkKind {
  std::string id;
  std::string engine;
  std::string label;
  std::string help;
  std::string parentLabel;
  std::vector<ParentSetup> parentSetups;
  std::vector<ParentInterface> parentInterfaces;
  std::vector<std::string> engines;
  bool shared = false;
  bool needsGateway = false;
  std::string addressNote;
  bool supportsDhcp = false;
  bool noStatic = false;
  bool supportsMtu = false;
  bool supportsRange = false;
  bool supportsDescription = false;
};

// A host interface or bridge a LAN network can hang on.
struct NetworkParent {
  std::string name;
  bool inUse = false;
  std::string subnet;
  std::string gateway;
  std::string hostIp;
};

// What a DHCP server on a parent hands out.
struct Segment {
  std::string subnet;
  std::string gateway;
};

struct Volume {
  std::string name;
  std::string driver;
  std::string kind;  // "local", "nfs" or "smb"
  bool anonymous = false;
  std::string mountpoint;
  std::map<std::string, std::string> options;
  std::string createdAt;
};

// A request to create a volume.
struct VolumeSpec {
  std::string name;
  std::string kind;
  std::string server;
  std::string path;
  std::string user;
  std::string password;
  bool readOnly = false;
  std::string driver;
  std::map<std::string, std::string> options;
};

// One row of the disk-usage table.
struct DiskRow {
  std::string type;
  std::int64_t total = 0;
  std::int64_t active = 0;
  std::string size;
  std::string reclaimable;
  std::int64_t rawReclaimable = 0;  // bytes
  std::string note;
};

// What a prune removes; PruneCapabilities says which of these an engine offers.
struct PruneOptions {
  bool containers = false;
  bool images = false;
  bool allImages = false;
  bool volumes = false;
  bool networks = false;
  bool build = false;
  friend bool operator==(const PruneOptions&, const PruneOptions&) = default;
};
using PruneCapabilities = PruneOptions;

struct PruneReport {
  std::string reclaimed;  // the space freed, as the engine words it
  std::string output;     // the commands' output
};

// What a service runs now (not serialised).
struct RunningImage {
  std::string service;
  std::string imageId;
  std::string ref;     // the image reference
  std::string digest;  // the chosen repository digest
  std::vector<std::string> digests;
};

// The files an engine proposes for adopting one unmanaged jail (not serialised).
struct AdoptSpec {
  std::string service;
  std::string compose;
  std::string env;
  std::string director;
  std::string makejail;
  std::string templateConf;
  std::vector<std::string> notes;
};

// A volume mounted into a container (not serialised).
struct MountedVolume {
  std::string name;
  std::string destination;  // the path inside the container
};

// A container, compose project or jail no stack owns.
struct Unmanaged {
  std::string id;
  std::string name;
  std::string image;
  std::string state;
  std::string project;
  std::vector<std::string> composeFiles;
  std::string workDir;
  std::vector<std::string> services;
  std::string unit;
  // Never serialised:
  std::vector<std::string> runArgs;  // the command line the container was created with
  std::optional<AdoptSpec> spec;
  std::string unadoptable;  // why it cannot be adopted; "" when it can
  // The volumes a plain container mounts, so that a replacement can tell
  // which of them the new stack would leave behind.
  std::vector<MountedVolume> volumes;
};

// What Exec runs.
struct ExecOptions {
  std::string container;          // the container (or jail) to run in
  std::vector<std::string> cmd;   // empty: the engine's default shell
};

}  // namespace quorl::engine
