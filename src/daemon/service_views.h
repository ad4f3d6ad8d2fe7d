// Service views: one record per service of a stack with what it declares
// (image, networks, volumes, published ports) and what runs for it
// (container, state, addresses), built from the stack's texts and a status
// already at hand; nothing here asks an engine. The host's network
// definitions are read through the hostnet::Host given. Plain functions; any
// thread may call them.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "compose/networks.h"
#include "engine/records.h"
#include "hostnet/hostnet.h"
#include "stack/manager.h"

namespace quorl::daemon {

struct ServiceVolume {
  std::string source;  // host path of a bind mount (director: the device)
  std::string dest;
  std::string name;  // named volume
  std::string kind;  // "bind", "volume" or ""
  bool readOnly = false;
  std::vector<std::string> options;
};

struct ServiceView {
  std::string name;
  std::string container;
  std::string image;
  std::string state;
  std::string detail;
  std::string address;
  bool hostNetwork = false;
  bool noNetwork = false;
  std::vector<compose::Attachment> networks;
  std::map<std::string, std::string> live;  // network -> live address
  std::vector<ServiceVolume> volumes;
  std::vector<engine::Port> ports;
};

// Keys in order; every key but "name" left out when empty or false.
nlohmann::ordered_json toJson(const ServiceView& v);
nlohmann::ordered_json toJson(const std::vector<ServiceView>& views);

// The process's view of the host's network definitions (the FreeBSD paths).
const hostnet::Host& hostNetworks();

// The views of the stack (director text when not blank, else compose text)
// joined with the status.
std::vector<ServiceView> stackServices(const stack::Stack& st, const engine::StackStatus& status,
                                       const hostnet::Host& host = hostNetworks());
std::vector<ServiceView> composeServiceViews(const stack::Stack& st);
// Director services are read by the AppJail engine, which this build lacks:
// no views (the stack is then shown through nothing but its status).
std::vector<ServiceView> directorServiceViews(const stack::Stack& st);

// A copy with interface names "eth0", "eth1", ... by position.
std::vector<compose::Attachment> nameServiceIfaces(std::vector<compose::Attachment> atts);
// The first attachment address (live, else the pinned IPv4) on a
// host-defined "epair" or "macvlan" network; "".
std::string reachableAddress(const std::vector<compose::Attachment>& atts,
                             const std::map<std::string, std::string>& live,
                             const hostnet::Host& host = hostNetworks());
// Matches the status's containers to the views and fills in their live part.
void attachStatus(std::vector<ServiceView>& views, const engine::StackStatus& status,
                  const hostnet::Host& host = hostNetworks());

// Whether the host defines the network with type "epair" or "macvlan".
bool ownAddress(const std::string& network, const hostnet::Host& host = hostNetworks());
// The first LAN address among the views' attachments (live, else pinned).
std::string linkHost(const std::vector<ServiceView>& views,
                     const hostnet::Host& host = hostNetworks());

}  // namespace quorl::daemon
