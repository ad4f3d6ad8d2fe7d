// Which of the asked host ports are taken, by whom, and the next free port
// above each, for the install wizard's port notes. The caller gathers what
// the engine and the stack store know; the check adds what the host's own
// listeners hold. The whole check, host probes included, ends with its
// context: what was found by then is the answer. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"

namespace quorl::install {

// More ports than this in one check are ignored.
inline constexpr std::size_t kMaxPortsPerCheck = 64;
// How far above a taken port a free one is looked for.
inline constexpr int kFreePortSearch = 200;

struct PortView {
  std::string heldBy;  // "container <name>", a stack, "<program> on this host", ...
  int free = 0;        // the next free port above it; 0: none found
  bool operator==(const PortView&) const = default;
};
// "<port>/<protocol>" to its holder, only for asked ports that are held.
using FreePorts = std::map<std::string, PortView>;

struct PortHolders {
  std::map<std::string, std::string> containers;  // "<port>/<proto>" -> container
  std::map<std::string, std::string> stacks;      // "<port>/<proto>" -> stack publishing it
  // Whether something listens on the host's TCP port; limit bounds the try.
  std::function<bool(int port, std::chrono::milliseconds limit)> listens;
  // The listening program's name, "" when unknown.
  std::function<std::string(const ContextPtr& ctx, int port)> listenerName;
};

// Checks the specs ("80", "53/udp"; white space trimmed; no protocol is
// "tcp"). Specs whose port is not 1..65535 or whose protocol is neither tcp
// nor udp are ignored, as are repeats and all after the first
// kMaxPortsPerCheck. UDP ports are never probed on the host. Two held ports
// never get the same suggestion, and a suggestion is never an asked port.
FreePorts CheckFreePorts(const ContextPtr& ctx, const std::vector<std::string>& specs,
                         const PortHolders& holders);

}  // namespace quorl::install
