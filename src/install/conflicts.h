// Address and port conflicts of a stack with everything else on the host:
// addresses other stacks pin or hold, host ports that containers, other
// stacks or host programs already have. The callers gather the other
// stacks and their last known status (from the live status cache, not one
// engine query each); these functions only compare. Any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compose/env.h"
#include "compose/networks.h"
#include "compose/ports.h"
#include "engine/records.h"
#include "stack/manager.h"

namespace quorl::install {

// Another stack as the checks see it: its files and, when known, its status.
struct Neighbour {
  stack::Stack stack;
  std::optional<engine::StackStatus> status;
};

struct AddrHolder {
  std::string Stack;
  std::string Service;
  bool Pinned = false;
  bool operator==(const AddrHolder&) const = default;
};
// "<network>|<address>" to its holder.
using TakenAddresses = std::map<std::string, AddrHolder>;

// Pins first, then addresses of running containers that nobody pinned;
// the stack named skip is left out.
TakenAddresses takenAddresses(const std::vector<Neighbour>& others, std::string_view skip);

std::string clashText(std::string_view service, std::string_view address,
                      std::string_view network, const AddrHolder& holder, std::string_view hint);
// The stack's pinned addresses that the map holds, as sorted texts.
std::vector<std::string> clashes(const stack::Stack& st, const TakenAddresses& taken,
                                 std::string_view hint);

// Whether a network gives the services on it addresses of their own on the
// LAN (a host network of type epair or macvlan), so they take no host port.
using OwnAddressTest = std::function<bool(const std::string& network)>;

// True when the list is not empty and every network in it gives its own
// address.
bool onlyOwnAddresses(const std::vector<compose::Attachment>& atts, const OwnAddressTest& own);

// The host ports the document publishes, service by service, leaving out
// services that only sit on networks giving their own addresses.
std::vector<compose::PortMap> hostPublishedPorts(std::string_view compose,
                                                 const compose::Env& env,
                                                 const OwnAddressTest& own);

// A port that a service in network_mode: host binds on the host.
struct HostPort {
  std::string key;  // "<port>/<protocol>"
  int port = 0;
  std::string proto;
  std::string service;
  std::string container;  // the name the engine gives the service's container
  bool operator==(const HostPort&) const = default;
};
// The image's exposed ports ("80", "53/udp"); nullopt when unknown.
using ExposedPorts = std::function<std::optional<std::vector<std::string>>(const std::string&)>;
// For every host-network service that names an image: the web port (tcp)
// when above 0, then the ports its image exposes (exposed may be empty: an
// engine that cannot tell).
std::vector<HostPort> hostNetworkPorts(const stack::Stack& st, int webPort,
                                       const ExposedPorts& exposed);

// "<port>/<protocol>" to the stack whose compose publishes it, for every
// stack but skip that is meant to run (desired state "running"); a later
// stack wins.
std::map<std::string, std::string> otherStackPorts(const std::vector<Neighbour>& others,
                                                   std::string_view skip,
                                                   const OwnAddressTest& own);

// Whether a TCP connection to host:port succeeds within the limit.
bool tcpInUse(std::string_view host, int port,
              std::chrono::milliseconds limit = std::chrono::milliseconds(300));

// What a port check needs besides the stacks.
struct PortProbe {
  std::map<std::string, std::string> usedPorts;  // key -> container, default engine
  std::function<bool(int port)> hostListens;     // a program on the host has it
  OwnAddressTest ownAddress;                     // null: no network gives its own
  std::vector<HostPort> hostNetwork;             // hostNetworkPorts of the stack
};

// The address clashes (with hint), then the published ports held elsewhere,
// then the host-network ports held elsewhere. own is the stack's status.
std::vector<std::string> conflicts(const stack::Stack& st, const std::vector<Neighbour>& others,
                                   const std::optional<engine::StackStatus>& own,
                                   const PortProbe& probe, std::string_view hint);

}  // namespace quorl::install
