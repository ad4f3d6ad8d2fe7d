// Reading a compose document's networks.
#include "compose/networks.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "compose/doc_readers.h"
#include "compose/network_nodes.h"
#include "compose/tree.h"

namespace quorl::compose {

using yaml::NodePtr;

namespace {

// An unpinned attachment; callers set Own themselves because only they know the document's own
// networks.
Attachment onNetwork(std::string name, bool own = false) {
  Attachment a;
  a.Network = std::move(name);
  a.Own = own;
  return a;
}

}  // namespace

// Compose's "default" becomes "bridge"; composeName below is its inverse for writing.
std::string quorlName(std::string_view name) {
  return name == "default" ? "bridge" : std::string(name);
}

std::string composeName(std::string_view name) {
  return name == "bridge" ? "default" : std::string(name);
}

// Takes system naming, so "default" is not built in.
bool BuiltIn(std::string_view network) {
  return network.empty() || network == "bridge" || network == "none" || network == "host";
}

bool hasKey(const NodePtr& m, std::string_view key) { return yaml::MapGet(m, key) != nullptr; }

// Returns the own networks in system naming; "bridge" is never among them, and merge keys are
// skipped.
std::set<std::string> ownNetworks(const NodePtr& top) {
  std::set<std::string> own;
  auto networks = yaml::MapGet(top, "networks");
  if (!networks || !networks->IsMapping()) return own;
  for (const auto& [key, value] : yaml::Pairs(networks)) {
    if (yaml::IsMergeKey(*key)) continue;
    std::string name = quorlName(yaml::Text(key));
    if (name == "bridge") continue;
    // A definition that says external (anything but `external: false`) is
    // somebody else's network. One written as an alias or a null is own.
    if (value && value->IsMapping()) {
      auto external = yaml::MapGet(value, "external");
      // Example: `external: true` and `external: {name: x}` are skipped, while `external: false`
      // and `external: "false"` both have the text "false" and stay own.
      if (external && yaml::Text(external) != "false") continue;
    }
    own.insert(std::move(name));
  }
  return own;
}

// Aliases are followed. A sequence gives one unpinned attachment per non-empty scalar; a mapping
// gives one per key, with pins read from the value when it is a mapping and none when it is null.
std::vector<Attachment> serviceAttachments(const NodePtr& networks) {
  std::vector<Attachment> out;
  auto n = yaml::Deref(networks);
  if (!n) return out;
  if (n->IsSequence()) {
    for (const auto& item : n->content) {
      auto it = yaml::Deref(item);
      if (!it || !it->IsScalar() || it->value.empty()) continue;
      out.push_back(onNetwork(quorlName(it->value)));
    }
  } else if (n->IsMapping()) {
    for (const auto& [key, value] : yaml::Pairs(n)) {
      if (yaml::IsMergeKey(*key)) continue;
      Attachment a = onNetwork(quorlName(yaml::Text(key)));
      auto v = yaml::Deref(value);
      if (v && v->IsMapping()) {
        a.IP = yaml::Text(yaml::MapGet(v, "ipv4_address"));
        a.IP6 = yaml::Text(yaml::MapGet(v, "ipv6_address"));
        a.MAC = yaml::Text(yaml::MapGet(v, "mac_address"));
      }
      out.push_back(std::move(a));
    }
  }
  return out;
}

// The first non-empty alias list for a network wins, so live aliases override stashed ones.
// Example: networks {lan0: {aliases: [a]}} and stash {lan0: {aliases: [b]}} give lan0 → [a].
AliasMap serviceAliases(const NodePtr& service) {
  AliasMap out;
  for (std::string_view key : {"networks", "x-quorl-networks"}) {
    auto m = yaml::MapGet(service, key);
    if (!m || !m->IsMapping()) continue;
    for (const auto& [k, v] : yaml::Pairs(m)) {
      if (yaml::IsMergeKey(*k)) continue;
      auto entry = yaml::Deref(v);
      if (!entry || !entry->IsMapping()) continue;
      auto aliases = yaml::MapGet(entry, "aliases");
      if (!aliases || !aliases->IsSequence()) continue;
      std::vector<std::string> names;
      for (const auto& item : aliases->content) {
        auto it = yaml::Deref(item);
        if (it && it->IsScalar() && !it->value.empty()) names.push_back(it->value);
      }
      std::string name = quorlName(yaml::Text(k));
      if (!names.empty() && !out.contains(name)) out[name] = std::move(names);
    }
  }
  return out;
}

bool hasPublishedPorts(const NodePtr& service) {
  return hasKey(service, "ports") || hasKey(service, "x-quorl-published");
}

// Empty fields are left out and the keys keep a fixed order; an attachment with no pins and no
// aliases gives an empty mapping.
NodePtr networkPinsNode(const Attachment& a, const std::vector<std::string>& aliases) {
  auto m = yaml::NewMapping();
  auto add = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    m->content.push_back(yaml::Scalar(key));
    m->content.push_back(yaml::Scalar(value));
  };
  add("ipv4_address", a.IP);
  add("ipv6_address", a.IP6);
  add("mac_address", a.MAC);
  if (!aliases.empty()) {
    auto list = yaml::NewSequence();
    for (const auto& alias : aliases) list->content.push_back(yaml::Scalar(alias));
    m->content.push_back(yaml::Scalar("aliases"));
    m->content.push_back(list);
  }
  return m;
}

NodePtr serviceNetworksNodeWithAliases(const std::vector<Attachment>& list,
                                       const AliasMap& aliases) {
  bool pinned = false;
  for (const auto& a : list) pinned = pinned || a.Pinned();
  // Any entry in aliases forces the long form, even one for a network not in the list. Example:
  // [bridge, lan0] with no pins and no aliases gives [default, lan0].
  if (aliases.empty() && !pinned) {
    auto seq = yaml::NewSequence();
    for (const auto& a : list) seq->content.push_back(yaml::Scalar(composeName(a.Network)));
    return seq;
  }
  auto m = yaml::NewMapping();
  static const std::vector<std::string> kNone;
  for (const auto& a : list) {
    auto it = aliases.find(a.Network);
    m->content.push_back(yaml::Scalar(composeName(a.Network)));
    m->content.push_back(networkPinsNode(a, it == aliases.end() ? kNone : it->second));
  }
  return m;
}

// Empty strings and a false Own are left out. nlohmann's default object keeps its keys sorted, so
// "ip" comes before "network".
void to_json(nlohmann::json& j, const Attachment& a) {
  j = nlohmann::json::object();
  j["network"] = a.Network;
  if (!a.Service.empty()) j["service"] = a.Service;
  if (!a.IP.empty()) j["ip"] = a.IP;
  if (!a.IP6.empty()) j["ip6"] = a.IP6;
  if (!a.MAC.empty()) j["mac"] = a.MAC;
  if (!a.Iface.empty()) j["iface"] = a.Iface;
  if (a.Own) j["own"] = true;
}

void from_json(const nlohmann::json& j, Attachment& a) {
  // Reset first, so keys that are missing or of the wrong type leave the default values.
  a = Attachment{};
  auto str = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  str("network", a.Network);
  str("service", a.Service);
  str("ip", a.IP);
  str("ip6", a.IP6);
  str("mac", a.MAC);
  str("iface", a.Iface);
  if (auto it = j.find("own"); it != j.end() && it->is_boolean()) a.Own = it->get<bool>();
}

// ---- readers ----

std::map<std::string, std::vector<Attachment>> ServiceAttachments(std::string_view compose) {
  auto d = readCompose(compose);
  if (!d) return {};
  return serviceAttachmentsIn(*d);
}

std::optional<std::vector<Attachment>> AttachedNetworks(std::string_view compose) {
  auto d = readCompose(compose);
  if (!d) return std::nullopt;
  return attachedNetworksIn(*d);
}

// Reads raw entries, so a service written as an alias is not a mapping here and is skipped.
// Services with no networks are left out of the map.
std::map<std::string, std::vector<Attachment>> serviceAttachmentsIn(const Doc& d) {
  std::map<std::string, std::vector<Attachment>> out;
  auto own = ownNetworks(d.top);
  for (const auto& e : serviceEntries(servicesOf(d))) {
    if (!e.raw || !e.raw->IsMapping()) continue;
    auto list = serviceAttachments(yaml::MapGet(e.raw, "networks"));
    for (auto& a : list) {
      a.Own = own.contains(a.Network);
      a.Service = e.name;
    }
    if (!list.empty()) out[e.name] = std::move(list);
  }
  return out;
}

std::optional<std::vector<Attachment>> attachedNetworksIn(const Doc& d) {
  auto services = servicesOf(d);
  if (!services) return std::nullopt;
  auto own = ownNetworks(d.top);
  std::optional<std::vector<std::string>> reference;
  std::optional<std::vector<Attachment>> pinned;
  for (const auto& e : serviceEntries(services)) {
    // Any service with network_mode, or any service written as an alias, means no stack-wide
    // answer.
    if (!e.raw || !e.raw->IsMapping() || hasKey(e.raw, "network_mode")) return std::nullopt;
    auto list = serviceAttachments(yaml::MapGet(e.raw, "networks"));
    for (auto& a : list) a.Own = own.contains(a.Network);
    // A service-level MAC belongs to the first network, as in stashSelectedNetworks.
    if (!list.empty() && list.front().MAC.empty()) {
      if (auto mac = yaml::MapGet(e.raw, "mac_address")) list.front().MAC = yaml::Text(mac);
    }
    std::vector<std::string> names;
    for (const auto& a : list) names.push_back(a.Network);
    if (!reference) {
      reference = names;
    } else if (*reference != names) {
      return std::nullopt;
    }
    bool hasPins = false;
    for (const auto& a : list) hasPins = hasPins || a.Pinned();
    if (!hasPins) continue;
    // The first pinned service's list is kept with its pins and Own marks.
    if (!pinned) {
      pinned = std::move(list);
      continue;
    }
    // Two services pinned: the stack shares the networks, not the addresses.
    std::vector<Attachment> bare;
    // These bare attachments leave Own false, even for own networks.
    for (const auto& n : names) bare.push_back(onNetwork(n));
    return bare;
  }
  if (pinned) return pinned;
  // With no services, or a first service without networks, there is nothing shared.
  if (!reference || reference->empty()) return std::nullopt;
  std::vector<Attachment> out;
  for (const auto& n : *reference) out.push_back(onNetwork(n, own.contains(n)));
  return out;
}

std::map<std::string, std::map<std::string, std::vector<std::string>>> serviceAliasesIn(
    const Doc& d) {
  std::map<std::string, std::map<std::string, std::vector<std::string>>> out;
  // Uses resolved entries, so services written as aliases are included here.
  for (const auto& e : serviceEntries(servicesOf(d))) {
    if (!e.resolved || !e.resolved->IsMapping()) continue;
    auto aliases = serviceAliases(e.resolved);
    if (!aliases.empty()) out[e.name] = std::move(aliases);
  }
  return out;
}

// Maps each defined network (system naming) to a name given in the document: external.name first,
// then name, then the key itself when external is a scalar other than "false". Own networks with
// no name are left out.
std::map<std::string, std::string> networkNamesIn(const Doc& d) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : yaml::Pairs(yaml::MapGet(d.top, "networks"))) {
    if (yaml::IsMergeKey(*key)) continue;
    auto def = yaml::Deref(value);
    if (!def || !def->IsMapping()) continue;
    std::string name;
    auto external = yaml::Deref(yaml::MapGet(def, "external"));
    if (external && external->IsMapping()) name = yaml::Text(yaml::MapGet(external, "name"));
    if (name.empty()) name = yaml::Text(yaml::MapGet(def, "name"));
    if (name.empty() && external && !external->IsMapping() && yaml::Text(external) != "false") {
      name = yaml::Text(key);
    }
    if (!name.empty()) out.emplace(quorlName(yaml::Text(key)), std::move(name));
  }
  return out;
}

std::optional<std::string> NetworksAsNames(std::string_view compose) {
  auto d = readCompose(compose);
  if (!d) return std::nullopt;
  auto services = servicesOf(*d);
  bool changed = false;
  // Resolved entries, so every service that shares an anchor is written out with its own name
  // list.
  for (const auto& e : serviceEntries(services)) {
    if (!e.resolved || !e.resolved->IsMapping()) continue;
    auto networks = yaml::Deref(yaml::MapGet(e.resolved, "networks"));
    if (!networks || !networks->IsMapping()) continue;
    auto names = yaml::NewSequence();
    for (const auto& [key, value] : yaml::Pairs(networks)) {
      if (yaml::IsMergeKey(*key)) continue;
      // A copy of the key as written, so a quoted name stays a string.
      auto copy = yaml::CloneResolved(key);
      if (!copy) return std::nullopt;
      names->content.push_back(*copy);
    }
    // Any clone, prepare or encode failure turns the whole result into nullopt rather than a
    // partial text.
    auto service = prepareService(*d, services, e);
    if (!service) return std::nullopt;
    yaml::MapSet(*service, "networks", names);
    changed = true;
  }
  // No service had a mapping, so there is nothing to change.
  if (!changed) return std::nullopt;
  auto text = encodeRoot(*d);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::pair<std::string, std::string> AttachedNetwork(std::string_view compose) {
  auto list = AttachedNetworks(compose);
  if (!list || list->empty()) return {"", ""};
  // IP is the IPv4 pin and stays "" unless the stack has a single pinned service.
  return {list->front().Network, list->front().IP};
}

std::optional<std::vector<Attachment>> StashedNetworks(std::string_view compose) {
  auto d = readCompose(compose);
  if (!d) return std::nullopt;
  auto services = servicesOf(*d);
  if (!services) return std::nullopt;
  auto own = ownNetworks(d->top);
  for (const auto& e : serviceEntries(services)) {
    std::vector<Attachment> list;
    for (auto& a : serviceAttachments(yaml::MapGet(e.resolved, "x-quorl-networks"))) {
      // A bare bridge entry only holds aliases, and own networks return live, so neither counts as
      // a stashed network.
      if (a.Network == "bridge" && !a.Pinned()) continue;
      if (own.contains(a.Network)) continue;
      list.push_back(std::move(a));
    }
    // The first service with anything left wins; later services are not compared.
    if (!list.empty()) return list;
  }
  return std::nullopt;
}

std::string NetworkMode(std::string_view compose) {
  auto d = readCompose(compose);
  if (!d) return "";
  auto entries = serviceEntries(servicesOf(*d));
  if (entries.empty()) return "";
  std::string mode;
  for (const auto& e : entries) {
    std::string m(yaml::Text(yaml::MapGet(e.resolved, "network_mode")));
    // Example: host with none, or host with a service lacking network_mode, gives "".
    if (m != "host" && m != "none") return "";
    if (!mode.empty() && m != mode) return "";
    mode = m;
  }
  return mode;
}

bool NoNamedNetworks(std::string_view compose) {
  // Reads the document a second time; only host mode with two or more services gives true.
  if (NetworkMode(compose) != "host") return false;
  auto d = readCompose(compose);
  return d && serviceEntries(servicesOf(*d)).size() > 1;
}

std::vector<std::string> OwnNetworks(std::string_view compose) {
  auto d = readCompose(compose);
  if (!d) return {};
  auto own = ownNetworks(d->top);
  // Document order, not the set's order.
  std::vector<std::string> out;
  auto networks = yaml::MapGet(d->top, "networks");
  for (const auto& [key, value] : yaml::Pairs(networks)) {
    std::string name = quorlName(yaml::Text(key));
    // Follows the document's key order; a key written twice is listed once.
    if (own.contains(name) && std::find(out.begin(), out.end(), name) == out.end()) {
      out.push_back(name);
    }
  }
  return out;
}

}  // namespace quorl::compose
