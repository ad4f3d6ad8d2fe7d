/*
 * Builds one ServiceView per declared service of a stack, joins it with an engine status already
 * fetched, and renders views as JSON. stackServices picks the declared views and hands them to
 * attachStatus. attachStatus gives each view at most one container and records its live addresses
 * per network. reachableAddress and linkHost then pick an address on a host network of type epair
 * or macvlan. The only shared state is the process-wide hostnet::Host returned by hostNetworks.
 */
#include "daemon/service_views.h"

#include <nlohmann/json.hpp>
#include <set>

#include "base/text.h"
#include "compose/services.h"
#include "engine/json.h"

namespace quorl::daemon {

namespace {

// Fields appear only when set, in the order source, dest, name, kind, readOnly, options.
nlohmann::ordered_json volumeJson(const ServiceVolume& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!v.source.empty()) j["source"] = v.source;
  if (!v.dest.empty()) j["dest"] = v.dest;
  if (!v.name.empty()) j["name"] = v.name;
  if (!v.kind.empty()) j["kind"] = v.kind;
  if (v.readOnly) j["readOnly"] = true;
  if (!v.options.empty()) j["options"] = v.options;
  return j;
}

bool isLanType(const std::string& type) { return type == "epair" || type == "macvlan"; }

// Ports replace the declared ones only when the container reports some, so a stopped service keeps
// its compose ports.
void takeContainer(ServiceView& v, const engine::ContainerStatus& c) {
  v.container = c.name;
  v.state = c.state;
  v.detail = c.detail;
  v.address = c.address;
  if (!c.ports.empty()) v.ports = c.ports;
}

}  // namespace

nlohmann::ordered_json toJson(const ServiceView& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = v.name;
  if (!v.container.empty()) j["container"] = v.container;
  if (!v.image.empty()) j["image"] = v.image;
  if (!v.state.empty()) j["state"] = v.state;
  if (!v.detail.empty()) j["detail"] = v.detail;
  if (!v.address.empty()) j["address"] = v.address;
  if (v.hostNetwork) j["hostNetwork"] = true;
  if (v.noNetwork) j["noNetwork"] = true;
  if (!v.networks.empty()) {
    // Going through plain nlohmann::json sorts each attachment's keys alphabetically before they
    // are copied into the ordered result.
    nlohmann::json nets = v.networks;
    j["networks"] = nlohmann::ordered_json(nets);
  }
  if (!v.live.empty()) j["live"] = v.live;
  if (!v.volumes.empty()) {
    auto vols = nlohmann::ordered_json::array();
    for (const auto& vol : v.volumes) vols.push_back(volumeJson(vol));
    j["volumes"] = vols;
  }
  if (!v.ports.empty()) {
    auto ports = nlohmann::ordered_json::array();
    for (const auto& p : v.ports) {
      nlohmann::ordered_json pj;
      engine::to_json(pj, p);
      ports.push_back(pj);
    }
    j["ports"] = ports;
  }
  return j;
}

nlohmann::ordered_json toJson(const std::vector<ServiceView>& views) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& v : views) a.push_back(toJson(v));
  return a;
}

const hostnet::Host& hostNetworks() {
  // Built once on first call and shared for the process's lifetime.
  static const hostnet::Host host;
  return host;
}

std::vector<compose::Attachment> nameServiceIfaces(std::vector<compose::Attachment> atts) {
  // Overwrites any Iface already set, by position.
  for (std::size_t i = 0; i < atts.size(); ++i) atts[i].Iface = "eth" + std::to_string(i);
  return atts;
}

std::vector<ServiceView> composeServiceViews(const stack::Stack& st) {
  std::vector<compose::Service> services = compose::ParseServices(st.compose, st.EnvMap());
  std::map<std::string, std::vector<compose::Attachment>> atts =
      compose::ServiceAttachments(st.compose);
  std::vector<ServiceView> views;
  views.reserve(services.size());
  for (const compose::Service& s : services) {
    ServiceView v;
    v.name = s.Name;
    v.image = s.Image;
    v.hostNetwork = s.NetworkHost;
    v.noNetwork = s.NetworkNone;
    if (auto it = atts.find(s.Name); it != atts.end()) v.networks = nameServiceIfaces(it->second);
    for (const compose::PortMap& p : s.Ports) {
      v.ports.push_back(engine::Port{p.Host, p.Container, p.Proto});
    }
    for (const compose::VolMount& m : s.Volumes) {
      ServiceVolume vol;
      vol.source = m.Source;
      vol.dest = m.Dest;
      vol.name = m.Name;
      // An absolute path means bind: Source "/srv/web" gives "bind", while Source "" with Name
      // "data" gives "data" and so "volume".
      vol.kind = (m.Source + m.Name).starts_with("/") ? "bind" : "volume";
      vol.readOnly = m.ReadOnly;
      vol.options = m.Options;
      v.volumes.push_back(std::move(vol));
    }
    views.push_back(std::move(v));
  }
  return views;
}

std::vector<ServiceView> directorServiceViews(const stack::Stack&) { return {}; }

std::vector<ServiceView> stackServices(const stack::Stack& st, const engine::StackStatus& status,
                                       const hostnet::Host& host) {
  std::vector<ServiceView> views =
      TrimSpace(st.director).empty() ? composeServiceViews(st) : directorServiceViews(st);
  attachStatus(views, status, host);
  return views;
}

bool ownAddress(const std::string& network, const hostnet::Host& host) {
  // Names failing ValidName, such as "../etc", are rejected before any lookup.
  if (!hostnet::ValidName(network)) return false;
  auto net = host.Get(network);
  return net && isLanType(net->type);
}

std::string reachableAddress(const std::vector<compose::Attachment>& atts,
                             const std::map<std::string, std::string>& live,
                             const hostnet::Host& host) {
  for (const compose::Attachment& a : atts) {
    std::string addr;
    if (auto it = live.find(a.Network); it != live.end()) addr = it->second;
    if (addr.empty()) addr = a.IP;
    if (addr.empty()) continue;
    if (ownAddress(a.Network, host)) return addr;
  }
  return "";
}

// Applies the same rule across the views in order, so the earliest view with a LAN address
// decides.
std::string linkHost(const std::vector<ServiceView>& views, const hostnet::Host& host) {
  for (const ServiceView& v : views) {
    for (const compose::Attachment& a : v.networks) {
      std::string addr;
      if (auto it = v.live.find(a.Network); it != v.live.end()) addr = it->second;
      if (addr.empty()) addr = a.IP;
      if (addr.empty()) continue;
      if (ownAddress(a.Network, host)) return addr;
    }
  }
  return "";
}

void attachStatus(std::vector<ServiceView>& views, const engine::StackStatus& status,
                  const hostnet::Host& host) {
  // A missing or empty container list leaves the views untouched.
  if (views.empty() || !status.containers || status.containers->empty()) return;
  const std::vector<engine::ContainerStatus>& cs = *status.containers;
  std::map<std::string, const engine::ContainerStatus*> byName;
  for (const auto& c : cs) byName[c.name] = &c;
  // Holds names already given to a view, so no container serves two views and earlier views claim
  // first.
  std::set<std::string> taken;
  bool anyFound = false;

  auto byNameFree = [&](const std::string& n) -> const engine::ContainerStatus* {
    if (n.empty()) return nullptr;
    auto it = byName.find(n);
    if (it == byName.end() || taken.contains(n)) return nullptr;
    return it->second;
  };

  // Per view, in this order: an untaken container labelled with the view's service name, an exact
  // name equal to v.container, then one equal to the view name, then a name containing "_name_" or
  // ending in "_name" (view "db" takes "shop_db_1").
  for (ServiceView& v : views) {
    const engine::ContainerStatus* found = nullptr;
    for (const auto& c : cs) {
      if (c.service == v.name && !taken.contains(c.name)) {
        found = &c;
        break;
      }
    }
    if (!found) found = byNameFree(v.container);
    if (!found) found = byNameFree(v.name);
    if (!found) {
      const std::string mid = "_" + v.name + "_";
      const std::string tail = "_" + v.name;
      for (const auto& c : cs) {
        if (taken.contains(c.name)) continue;
        if (c.name.find(mid) != std::string::npos || c.name.ends_with(tail)) {
          found = &c;
          break;
        }
      }
    }
    if (!found) continue;
    anyFound = true;
    taken.insert(found->name);
    takeContainer(v, *found);
    for (const compose::Attachment& a : v.networks) {
      // Entries in live are added or overwritten, never cleared.
      if (auto it = found->addresses.find(a.Network); it != found->addresses.end()) {
        v.live[a.Network] = it->second;
      }
    }
    // With one declared network and no per-network address, the container's single address becomes
    // that network's.
    if (v.live.empty() && v.networks.size() == 1 && !found->address.empty()) {
      v.live[v.networks[0].Network] = found->address;
    }
    if (std::string r = reachableAddress(v.networks, v.live, host); !r.empty()) v.address = r;
  }

  // When no view matched and the counts agree, container i goes to view i. This fills only the
  // takeContainer fields, not live addresses.
  if (!anyFound && cs.size() == views.size()) {
    for (std::size_t i = 0; i < views.size(); ++i) takeContainer(views[i], cs[i]);
  }
}

}  // namespace quorl::daemon
