// Network injection, address pins, modes, detaching and set-aside ports.
#include "compose/network_edits.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <set>

#include "compose/env.h"
#include "compose/network_move.h"
#include "compose/network_nodes.h"
#include "compose/ports.h"
#include "compose/tree.h"
#include "compose/util.h"
#include "yaml/parser.h"

namespace quorl::compose {

using yaml::NodePtr;

namespace {

Status checkMAC(std::string_view mac) {
  // A full match is required, so text around a valid address fails too.
  if (!re2::RE2::FullMatch(mac, MacPattern())) {
    return Fail("invalid MAC address " + q(mac) + ": want six hex pairs like 02:1a:2b:3c:4d:5e",
                ErrorKind::kInvalid);
  }
  return Ok();
}

// An address pin is written into the document as given; one the network
// cannot use would only fail later, at bring-up, far from the edit.
Status checkIPv4(std::string_view ip) {
  // string_view need not end in a null byte, so a std::string copy is passed. inet_pton returns 1
  // only when the whole text is a dotted-decimal address with four parts.
  in_addr addr{};
  if (inet_pton(AF_INET, std::string(ip).c_str(), &addr) != 1) {
    return Fail("invalid IPv4 address " + q(ip) + ": want four numbers like 192.168.1.50",
                ErrorKind::kInvalid);
  }
  return Ok();
}

// Same as checkIPv4 but for AF_INET6, e.g. "fd00::50".
Status checkIPv6(std::string_view ip) {
  in6_addr addr{};
  if (inet_pton(AF_INET6, std::string(ip).c_str(), &addr) != 1) {
    return Fail("invalid IPv6 address " + q(ip) + ": want an address like fd00::50",
                ErrorKind::kInvalid);
  }
  return Ok();
}

bool anyServiceUsesNetwork(const NodePtr& services, std::string_view network) {
  // The name is passed through quorlName before being compared with the attachments of each
  // service's raw `networks`. Only services whose raw node is a mapping are looked at.
  std::string name = quorlName(network);
  for (const auto& e : serviceEntries(services)) {
    if (!e.raw || !e.raw->IsMapping()) continue;
    for (const auto& a : serviceAttachments(yaml::MapGet(e.raw, "networks"))) {
      if (a.Network == name) return true;
    }
  }
  return false;
}

void appendEmptyDefault(const NodePtr& topNetworks) {
  topNetworks->content.push_back(yaml::Scalar("default"));
  // The pair written is key "default" with an empty flow mapping, i.e. "default: {}".
  topNetworks->content.push_back(yaml::NewMapping(yaml::Style::kFlow));
}

// The declaration is added only when some service lists default and it is not declared yet. An
// existing declaration is kept as is.
Status ensureDefaultTopNetwork(const Doc& d, const NodePtr& services) {
  if (!anyServiceUsesNetwork(services, "default")) return Ok();
  QUORL_ASSIGN_OR_RETURN(NodePtr nets, yaml::MapEnsure(d.top, "networks"));
  if (!yaml::MapGet(nets, "default")) appendEmptyDefault(nets);
  return Ok();
}

Result<std::string> setModes(std::string_view compose,
                             const std::function<const std::string*(const std::string&)>& modeOf) {
  QUORL_ASSIGN_OR_RETURN(Doc d, parseCompose(compose));
  auto services = servicesOf(d);
  if (!services) return Fail("compose has no services", ErrorKind::kInvalid);
  // Own networks are read once, before any service is moved.
  auto own = ownNetworks(d.top);
  for (const auto& e : serviceEntries(services)) {
    if (!e.resolved || !e.resolved->IsMapping()) continue;
    // A null mode leaves the service untouched. Services that are not mappings are skipped without
    // error.
    const std::string* mode = modeOf(e.name);
    if (!mode) continue;
    QUORL_ASSIGN_OR_RETURN(NodePtr svc, prepareService(d, services, e));
    QUORL_RETURN_IF_ERROR(moveService(svc, e.name, *mode, {}, own));
  }
  // Runs after every move, so it sees the services' final networks.
  QUORL_RETURN_IF_ERROR(ensureDefaultTopNetwork(d, services));
  return encodeRoot(d);
}

Result<std::string> setMode(std::string_view compose, const std::string& mode) {
  // The lambda ignores the name and returns the address of mode, which lives for the whole call.
  return setModes(compose, [&](const std::string&) { return &mode; });
}

Result<std::string> pinOnNetwork(std::string_view compose, std::string_view service,
                                 std::string_view network, std::string_view key,
                                 std::string_view value) {
  // Parses directly rather than through parseCompose; the first document of the stream is the top
  // mapping, and an empty stream fails.
  auto parsed = yaml::Parse(compose);
  if (!parsed) return WrapFail("parse compose", std::move(parsed).error());
  if ((*parsed)->content.empty()) return Fail("empty compose", ErrorKind::kInvalid);
  Doc d{*parsed, (*parsed)->content.front()};
  auto services = yaml::MapGet(d.top, "services");
  if (!services) return Fail("compose has no services", ErrorKind::kInvalid);
  // found points into entries, which lives until the function returns, so the pointer stays valid.
  const ServiceEntry* found = nullptr;
  auto entries = serviceEntries(services);
  for (const auto& e : entries) {
    if (e.name == service) {
      found = &e;
      break;
    }
  }
  if (!found || !found->resolved) return Fail("no service " + q(service), ErrorKind::kNotFound);
  QUORL_ASSIGN_OR_RETURN(NodePtr svc, prepareService(d, services, *found));
  auto networks = yaml::MapGet(svc, "networks");
  if (!networks) return Fail(std::string(service) + " is on no named network", ErrorKind::kInvalid);
  // A plain list of names becomes a mapping with an empty mapping per name, so that a key can go
  // under the chosen network: [front, back] becomes front and back, each mapped to an empty
  // mapping.
  if (networks->IsSequence()) {
    auto longForm = yaml::NewMapping();
    for (const auto& item : networks->content) {
      longForm->content.push_back(yaml::Scalar(yaml::Text(item)));
      longForm->content.push_back(yaml::NewMapping());
    }
    yaml::MapSet(svc, "networks", longForm);
    networks = longForm;
  }
  // Checked before MapEnsure, which would otherwise create the key for a network the service is
  // not on.
  if (!yaml::MapGet(networks, network)) {
    return Fail(std::string(service) + " is not on " + std::string(network), ErrorKind::kInvalid);
  }
  QUORL_ASSIGN_OR_RETURN(NodePtr entry, yaml::MapEnsure(networks, network));
  // A pin that exists is never overwritten: addresses others rely on stay.
  if (yaml::MapGet(entry, key)) return std::string(compose);
  // The early return above gives back the input text, so the list-to-mapping conversion is dropped
  // too when a pin already exists.
  entry->content.push_back(yaml::Scalar(key));
  entry->content.push_back(yaml::Scalar(value));
  return encodeRoot(d);
}

}  // namespace

Result<std::string> InjectNetworks(std::string_view compose,
                                   const std::vector<Attachment>& attachments) {
  // Fails before parsing when nothing is given.
  if (attachments.empty()) return Fail("at least one network is required", ErrorKind::kInvalid);
  // The edit is scoped as soon as any attachment names a service. Then each attachment goes only
  // to its own service, or to all services when its Service is empty.
  bool scoped = std::any_of(attachments.begin(), attachments.end(),
                            [](const Attachment& a) { return !a.Service.empty(); });
  bool pinned = false;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& a : attachments) {
    if (a.Network.empty()) return Fail("network name is required", ErrorKind::kInvalid);
    // The duplicate key includes the service only when scoped. Unscoped, the same network listed
    // twice fails with "listed twice".
    if (!seen.insert({scoped ? a.Service : "", a.Network}).second) {
      if (scoped) {
        return Fail(a.Service + " is on network " + q(a.Network) + " twice", ErrorKind::kInvalid);
      }
      return Fail("network " + q(a.Network) + " is listed twice", ErrorKind::kInvalid);
    }
    // All addresses are checked before parsing, so a bad pin fails without touching the document.
    if (!a.MAC.empty()) QUORL_RETURN_IF_ERROR(checkMAC(a.MAC));
    if (!a.IP.empty()) QUORL_RETURN_IF_ERROR(checkIPv4(a.IP));
    if (!a.IP6.empty()) QUORL_RETURN_IF_ERROR(checkIPv6(a.IP6));
    pinned = pinned || a.Pinned();
  }

  QUORL_ASSIGN_OR_RETURN(Doc d, parseCompose(compose));
  auto services = servicesOf(d);
  auto entries = serviceEntries(services);
  if (entries.empty()) return Fail("compose has no services", ErrorKind::kInvalid);

  // Pins go to the first service by default. With several services and no scoping, they go to the
  // only service that publishes ports. Three services with zero or two publishing fails, and the
  // message carries both counts.
  std::string pinTarget = entries.front().name;
  if (!scoped && pinned && entries.size() > 1) {
    std::vector<std::string> publishing;
    for (const auto& e : entries) {
      if (e.resolved && e.resolved->IsMapping() && hasPublishedPorts(e.resolved)) {
        publishing.push_back(e.name);
      }
    }
    if (publishing.size() != 1) {
      return Fail(fmt::format("this stack has {} services and {} of them publish ports, so there "
                              "is no single service to pin an address or MAC to -- attach without "
                              "pinning either, or set ipv4_address/ipv6_address/mac_address "
                              "yourself",
                              entries.size(), publishing.size()),
                  ErrorKind::kInvalid);
    }
    pinTarget = publishing.front();
  }

  auto own = ownNetworks(d.top);
  // MapEnsure creates the top-level `networks` when missing, even if every attachment is later
  // declared elsewhere.
  QUORL_ASSIGN_OR_RETURN(NodePtr topNets, yaml::MapEnsure(d.top, "networks"));
  for (const auto& a : attachments) {
    // "bridge" is written as the stack's default network, declared as "default: {}" when missing.
    if (a.Network == "bridge") {
      if (!yaml::MapGet(topNets, "default")) appendEmptyDefault(topNets);
    } else if (!own.contains(a.Network) && !yaml::MapGet(topNets, a.Network)) {
      auto decl = yaml::NewMapping();
      decl->content.push_back(yaml::Scalar("external"));
      decl->content.push_back(yaml::Bool(true));
      topNets->content.push_back(yaml::Scalar(a.Network));
      topNets->content.push_back(decl);
    }
  }

  // A service that is not a mapping aborts the whole edit here, while setModes and DetachNetworks
  // skip it.
  for (const auto& e : entries) {
    if (!e.resolved || !e.resolved->IsMapping()) {
      return Fail("service " + q(e.name) + " is not a mapping", ErrorKind::kInvalid);
    }
    std::vector<Attachment> list;
    // Unscoped, only pinTarget keeps MAC and address pins; every other service gets the bare
    // network name.
    for (const auto& a : attachments) {
      if (scoped) {
        if (!a.Service.empty() && a.Service != e.name) continue;
        Attachment copy = a;
        copy.Service.clear();
        list.push_back(std::move(copy));
      } else if (e.name == pinTarget) {
        list.push_back(a);
      } else {
        Attachment bare;
        bare.Network = a.Network;
        list.push_back(std::move(bare));
      }
    }
    // When scoped, a service named by no attachment is left as it is.
    if (list.empty()) continue;
    // An attachment for every service and one naming this service may put it
    // on the same network twice, which would write the network twice.
    for (size_t i = 0; i < list.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (list[i].Network == list[j].Network) {
          return Fail(e.name + " is on network " + q(list[i].Network) + " twice",
                      ErrorKind::kInvalid);
        }
      }
    }
    // Applied last, after the service's list has passed the duplicate check.
    QUORL_ASSIGN_OR_RETURN(NodePtr svc, prepareService(d, services, e));
    QUORL_RETURN_IF_ERROR(moveService(svc, e.name, "", list, own));
  }
  // Adds "default: {}" when a service now lists default and it is undeclared.
  QUORL_RETURN_IF_ERROR(ensureDefaultTopNetwork(d, services));
  return encodeRoot(d);
}

Result<std::string> PinAddress(std::string_view compose, std::string_view service,
                               std::string_view network, std::string_view ipv4) {
  // The address is checked before any parsing; an existing pin is kept (see pinOnNetwork).
  QUORL_RETURN_IF_ERROR(checkIPv4(ipv4));
  return pinOnNetwork(compose, service, network, "ipv4_address", ipv4);
}

Result<std::string> PinMAC(std::string_view compose, std::string_view service,
                           std::string_view network, std::string_view mac) {
  QUORL_RETURN_IF_ERROR(checkMAC(mac));
  return pinOnNetwork(compose, service, network, "mac_address", mac);
}

Result<std::string> HostNetwork(std::string_view compose) { return setMode(compose, "host"); }

Result<std::string> DisableNetwork(std::string_view compose) { return setMode(compose, "none"); }

Result<std::string> SetServiceModes(std::string_view compose,
                                    const std::map<std::string, std::string>& modes) {
  // An empty map returns the input unchanged, without parsing.
  if (modes.empty()) return std::string(compose);
  // Services missing from modes get nullptr and are left alone.
  return setModes(compose, [&](const std::string& name) -> const std::string* {
    auto it = modes.find(name);
    return it == modes.end() ? nullptr : &it->second;
  });
}

// Every mapping service is moved to bridge, and then the top-level definitions that no service
// uses any more are pruned.
Result<std::string> DetachNetworks(std::string_view compose) {
  QUORL_ASSIGN_OR_RETURN(Doc d, parseCompose(compose));
  auto services = servicesOf(d);
  if (!services) return Fail("compose has no services", ErrorKind::kInvalid);
  auto own = ownNetworks(d.top);
  for (const auto& e : serviceEntries(services)) {
    if (!e.resolved || !e.resolved->IsMapping()) continue;
    QUORL_ASSIGN_OR_RETURN(NodePtr svc, prepareService(d, services, e));
    QUORL_RETURN_IF_ERROR(moveService(svc, e.name, "bridge", {}, own));
  }
  bool usesDefault = anyServiceUsesNetwork(services, "default");
  int at = yaml::FindOwnKey(*d.top, "networks");
  // FindOwnKey gives the key's index; its value sits at the next index and is followed through an
  // alias by Deref.
  NodePtr nets = at >= 0 ? yaml::Deref(d.top->content[at + 1]) : nullptr;
  if (nets && nets->IsMapping()) {
    QUORL_ASSIGN_OR_RETURN(nets, yaml::MapEnsure(d.top, "networks"));
    // Steps over key/value pairs. i advances only when a pair is kept, since a removal brings the
    // next pair to i.
    for (size_t i = 0; i + 1 < nets->content.size();) {
      std::string name(yaml::Text(nets->content[i]));
      bool drop = false;
      // default is dropped only when no service lists it and its definition is an empty mapping.
      // Settings written under it keep it.
      if (name == "default") {
        drop = !usesDefault && yaml::IsEmptyMappingNode(nets->content[i + 1]);
      } else {
        // Only definitions of somebody else's network that no service still
        // lists: an own network (external: false included) is the stack's.
        drop = !own.contains(name) && !anyServiceUsesNetwork(services, name);
      }
      if (drop) {
        QUORL_RETURN_IF_ERROR(removePairAt(d, nets, i));
      } else {
        i += 2;
      }
    }
    // When no definitions remain, the top-level `networks` key itself is removed. Its index is
    // looked up again before the removal.
    if (nets->content.empty()) {
      QUORL_RETURN_IF_ERROR(
          removePairAt(d, d.top, static_cast<size_t>(yaml::FindOwnKey(*d.top, "networks"))));
    }
  }
  QUORL_RETURN_IF_ERROR(ensureDefaultTopNetwork(d, services));
  return encodeRoot(d);
}

Result<std::string> SeedPublished(std::string_view compose, std::string_view service,
                                  std::string_view port) {
  // The port must parse and hold no ":" or "/", so that "8080" passes but "8080:80" and "80/tcp"
  // fail. It is written as "8080:8080".
  auto number = parsePort(port);
  if (!number || port.find_first_of(":/") != std::string_view::npos) {
    return Fail("invalid port " + q(port) + ": want a number from 1 to 65535", ErrorKind::kInvalid);
  }
  QUORL_ASSIGN_OR_RETURN(Doc d, parseCompose(compose));
  auto services = servicesOf(d);
  if (!services) return std::string(compose);
  // An unknown service name returns the input unchanged, not an error.
  for (const auto& e : serviceEntries(services)) {
    if (e.name != service) continue;
    // The loop stops at the named service when it is not a mapping or already publishes ports; the
    // input then comes back unchanged.
    if (!e.resolved || !e.resolved->IsMapping() || hasPublishedPorts(e.resolved)) break;
    QUORL_ASSIGN_OR_RETURN(NodePtr svc, prepareService(d, services, e));
    auto list = yaml::NewSequence();
    list->content.push_back(yaml::Scalar(std::string(port) + ":" + std::string(port)));
    // MapSet stores the list under `x-quorl-published`; RepublishPorts below acts only on services
    // holding that key.
    yaml::MapSet(svc, "x-quorl-published", list);
    return encodeRoot(d);
  }
  return std::string(compose);
}

Result<std::string> RepublishPorts(std::string_view compose,
                                   const std::vector<std::string>& names) {
  // An empty name list returns the input without parsing.
  if (names.empty()) return std::string(compose);
  QUORL_ASSIGN_OR_RETURN(Doc d, parseCompose(compose));
  auto services = servicesOf(d);
  if (!services) return std::string(compose);
  bool restored = false;
  for (const auto& e : serviceEntries(services)) {
    // Only named services that hold `x-quorl-published` are prepared and restored.
    if (std::find(names.begin(), names.end(), e.name) == names.end()) continue;
    if (!e.resolved || !e.resolved->IsMapping() || !hasKey(e.resolved, "x-quorl-published")) {
      continue;
    }
    QUORL_ASSIGN_OR_RETURN(NodePtr svc, prepareService(d, services, e));
    // restorePorts is on the left of ||, so it runs for every matching service even after an
    // earlier one reported a change.
    restored = restorePorts(svc) || restored;
  }
  // If nothing was restored, the input returns byte for byte instead of a re-encoded copy.
  if (!restored) return std::string(compose);
  return encodeRoot(d);
}

}  // namespace quorl::compose
