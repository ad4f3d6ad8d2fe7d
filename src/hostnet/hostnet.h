// hostnet: what the host knows about networks defined as CNI configuration
// lists, and about the addresses containers hold on them (lease files, the
// result cache, the addresses a running jail has). Host holds the host
// locations as fields (FreeBSD defaults; tests point them into a temporary
// folder) and reads every file afresh on each call: it caches nothing and
// writes nothing but lease deletions. Missing or undecodable files answer the
// operation's "nothing" value; nothing is logged. A Host is immutable after
// set-up, so one may be shared by any number of threads, and the readers
// tolerate files that the CNI plugins change or remove between steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace quorl::hostexec {
class Runner;
}

namespace quorl::hostnet {

inline constexpr char kConfigDir[] = "/usr/local/etc/cni/net.d";
inline constexpr char kLeaseDir[] = "/var/run/cni/networks";
inline constexpr char kResultDir[] = "/var/lib/cni/results";

// One host network as its configuration list describes it.
struct Network {
  std::string name;        // the file's name without ".conflist"
  std::string type;        // "type" of the first plugin ("epair" for LAN networks)
  std::string bridge;      // "master" of the first plugin, else its "bridge"
  std::string subnet;      // IPv4 CIDR of the first IPv4 range, else the "x-quorl" block's
  std::string gateway;     // taken together with subnet
  std::string rangeStart;  // of the range that gave subnet
  std::string rangeEnd;
  std::int64_t mtu = 0;
  bool dhcp = false;       // "ipam"."type" is "dhcp"
  std::string subnet6;
  std::string gateway6;
  bool isStatic = false;   // "ipam"."type" is "static"
  std::string forEngine;   // "x-quorl"."for": the engine it was made for, "" for any
};

// Reads one configuration list's text as the network `name` (Host::Get
// without the file): nothing when it does not decode or has no plugins.
std::optional<Network> ParseConfigList(std::string_view name, std::string_view text);

// A network name: a letter or digit, then up to 62 letters, digits, "_", "."
// or "-".
bool ValidName(std::string_view name);

// True when both parse and the subnet (CIDR) contains the address (same
// family; an IPv4-mapped IPv6 address counts as IPv4).
bool InSubnet(std::string_view address, std::string_view cidr);

// Gives a container's addresses to its networks (in place): addresses already
// in `known` are used; first each network without an entry gets the first
// unused address inside its own subnet; then each network still without one
// gets the first unused address outside the subnets of all other listed
// networks. Entries present on entry never change. subnetOf answers a
// network's CIDR or "" and runs on the caller's thread.
void MatchAddresses(const std::vector<std::string>& addresses,
                    const std::vector<std::string>& networks,
                    std::map<std::string, std::string>& known,
                    const std::function<std::string(const std::string&)>& subnetOf);

using IdTest = std::function<bool(const std::string& containerId)>;

class Host {
 public:
  std::string configDir = kConfigDir;
  std::string leaseDir = kLeaseDir;    // one sub-folder per network
  std::string resultDir = kResultDir;
  Clock* clock = &RealClock();           // the age of leases
  hostexec::Runner* runner = nullptr;    // runs jls and ifconfig; null: the process runner

  // The configuration file of the network (the name is not checked).
  std::string Path(std::string_view name) const;
  std::optional<Network> Get(std::string_view name) const;
  // Every valid network of the configuration folder, sorted by name.
  std::vector<Network> List() const;
  // The subnet of Get, "" when the network is unknown.
  std::string DefinedSubnet(std::string_view name) const;

  // The address leased to the container on the network, "".
  std::string AddressOf(std::string_view network, std::string_view containerId) const;
  // The first IPv4 address of the container's cached attachment result, "".
  std::string ResultAddressOf(std::string_view network, std::string_view containerId) const;
  // The MAC of the container's interface from the cached result, "".
  std::string MACOf(std::string_view network, std::string_view containerId) const;

  // Deletes the address's lease unless its holder is empty or in use.
  bool ReleaseAddress(std::string_view network, std::string_view address,
                      const IdTest& inUse) const;
  // Deletes the leases older than minAge whose holder is not in use; returns
  // their addresses.
  std::vector<std::string> ReleaseOrphans(std::string_view network, const IdTest& inUse,
                                          Clock::Duration minAge) const;
  // Deletes the leases of live holders (holder answers true) whose attachment
  // never completed (no result cache file); returns their addresses.
  std::vector<std::string> ReleaseFailedAdds(std::string_view network,
                                             const IdTest& holder) const;

  // The user-facing sentence for a container that got no address on network.
  std::string NoAddressReason(std::string_view network) const;

  // The jail's non-loopback IPv4 addresses (jls -j NAME jid, ifconfig -j JID),
  // in output order; none when either command fails.
  std::vector<std::string> JailAddresses(const ContextPtr& ctx, const std::string& jail) const;
  std::string JailAddress(const ContextPtr& ctx, const std::string& jail) const;

 private:
  std::vector<std::string> resultFiles(std::string_view network,
                                       std::string_view containerId) const;
};

}  // namespace quorl::hostnet
