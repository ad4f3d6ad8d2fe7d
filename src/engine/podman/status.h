// What runs for one stack (Backend::Status) and which host ports every
// stack's containers hold (Backend::UsedPorts), with the pieces they are
// made of. Stateless; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "engine/podman/containers.h"
#include "engine/records.h"

namespace quorl::podman {

class Backend;

// Judges one running container: (state word, detail).
using HealthFunc = std::function<std::pair<std::string, std::string>(const LibpodContainer&)>;
// The addresses of a container: network -> IPv4, and its main address.
using AddressFunc = std::function<std::map<std::string, std::string>(const LibpodContainer&)>;
using MainAddressFunc = std::function<std::string(const LibpodContainer&)>;
// The reason shown for a network on which a container got no address.
using NoAddressFunc = std::function<std::string(const std::string& network)>;

struct StatusParts {
  HealthFunc health;  // null: podman's state is kept
  AddressFunc addresses;
  MainAddressFunc address;
  NoAddressFunc noAddressReason;
};

// The stack state and one record per container: "stopped" with an empty list
// for no containers; "running" when every container ends up running,
// "stopped" when none was up, else "partial".
engine::StackStatus aggregateStatus(const std::vector<LibpodContainer>& cs,
                                    const StatusParts& parts);

// network -> IPv4 address from the lease files; for a running container with
// networks left over, the result cache and the jail's own addresses (3 s).
std::map<std::string, std::string> containerAddresses(const Backend& b, const LibpodContainer& c);
// The lease address of the first network that has one, else the jail's first
// address for a running container with networks (3 s); "".
std::string containerAddress(const Backend& b, const LibpodContainer& c);
// The exposed TCP ports, ascending; keys that are not numbers are skipped.
std::vector<std::int64_t> exposedTCP(const LibpodContainer& c);

}  // namespace quorl::podman
