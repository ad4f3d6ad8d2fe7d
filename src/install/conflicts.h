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

// "<port>/<protocol>" to the stack whose compose publishes it, for every
// stack but skip.
std::map<std::string, std::string> otherStackPorts(const std::vector<Neighbour>& others,
                                                   std::string_view skip);

// Whether a TCP connection to host:port succeeds within the limit.
bool tcpInUse(std::string_view host, int port,
              std::chrono::milliseconds limit = std::chrono::milliseconds(300));

// What a port check needs besides the stacks.
struct PortProbe {
  std::map<std::string, std::string> usedPorts;  // key -> container, default engine
  std::function<bool(int port)> hostListens;     // a program on the host has it
};

// The address clashes (with hint), then the published ports held elsewhere.
std::vector<std::string> conflicts(const stack::Stack& st, const std::vector<Neighbour>& others,
                                   const std::optional<engine::StackStatus>& own,
                                   const PortProbe& probe, std::string_view hint);

}  // namespace quorl::install
