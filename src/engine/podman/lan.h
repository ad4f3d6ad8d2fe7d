// The LAN network kind as the podman engine needs it: containers put straight
// on a host bridge through the epair CNI plugin, whose configuration lists
// the LAN side writes and removes itself. The podman engine only passes these
// calls through; the implementation belongs to the LAN network code and is
// handed to the backend in HostDeps. Implementations must be safe from any
// thread.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/records.h"

namespace quorl::podman {

class LanNetworks {
 public:
  virtual ~LanNetworks() = default;
  // The LAN kind as offered, given whether the epair plugin can do DHCP.
  virtual engine::NetworkKind Kind(bool dhcp) = 0;
  // Validates the spec and writes the configuration list (driver "epair").
  virtual Result<engine::Network> Create(const ContextPtr& ctx,
                                         const engine::NetworkSpec& spec) = 0;
  // Deletes the network's configuration list.
  virtual quorl::Status Remove(const std::string& name) = 0;
  virtual Result<std::vector<engine::NetworkParent>> Parents(const ContextPtr& ctx) = 0;
  virtual Result<engine::Segment> ProbeSegment(const ContextPtr& ctx,
                                               const std::string& parent) = 0;
  // The host snippets that create a parent; never empty.
  virtual std::vector<engine::ParentSetup> ParentSetups(const std::string& iface,
                                                        const std::string& vlan) = 0;
};

}  // namespace quorl::podman
