/*
 * Edits one service's node in place to move it between named networks, a network_mode of host or
 * none, and the default network, and sets aside what it drops so that a later move back can
 * restore it. moveService picks one of three paths: attachments given, a host or none mode, or
 * neither. Each path uses the helpers to stash networks under x-quorl-networks and ports under
 * x-quorl-published, to clear or set network_mode and the vnet annotation, and to add or remove
 * the service's own hostname entry. The way back reads these stashes and deletes the entries it
 * has used. A service whose network_mode shares another service's or container's stack is never
 * edited.
 */
#include "compose/network_move.h"

#include <algorithm>

#include "compose/network_nodes.h"
#include "compose/util.h"

namespace quorl::compose {

using yaml::NodePtr;

namespace {

// Written with the value "new" when a service moves to network_mode none, and removed again by
// clearMode.
constexpr std::string_view kVnetAnnotation = "org.freebsd.jail.vnet";

std::string selfEntry(std::string_view name) { return std::string(name) + ":0.0.0.0"; }

// Linear scan; the lists are short and keep document order, so a set is not used.
bool names(const std::vector<Attachment>& list, std::string_view network) {
  return std::any_of(list.begin(), list.end(),
                     [&](const Attachment& a) { return a.Network == network; });
}

// (mode, true) when network_mode shares another service's or container's
// network stack.
std::pair<std::string, bool> sharedNetworkMode(const NodePtr& svc) {
  // Any other value, host and none included, gives ("", false).
  std::string mode(yaml::Text(yaml::MapGet(svc, "network_mode")));
  if (mode.starts_with("service:") || mode.starts_with("container:")) return {mode, true};
  return {"", false};
}

void deleteKey(const NodePtr& m, std::string_view key) {
  // The service is a self-contained copy: nothing else can refer into it.
  (void)yaml::MapDelete(m, key);
}

// Removes network_mode only when it is not a shared stack (host and none go, service:/container:
// stay), then the vnet annotation, and the annotations key once that leaves it without pairs.
void clearMode(const NodePtr& svc) {
  if (!sharedNetworkMode(svc).second) deleteKey(svc, "network_mode");
  auto annotations = yaml::MapGet(svc, "annotations");
  if (annotations && annotations->IsMapping()) {
    deleteKey(annotations, kVnetAnnotation);
    if (annotations->content.empty()) deleteKey(svc, "annotations");
  }
}

// The service's attachments to own networks, from `networks` then from
// x-quorl-networks, each network once, pins as written.
std::vector<Attachment> ownAttachments(const NodePtr& svc, const std::set<std::string>& own,
                                       const std::vector<Attachment>& exclude = {}) {
  std::vector<Attachment> out;
  // `networks` is read first, so a live attachment wins over a stashed one for the same network;
  // its pins are the ones kept.
  for (std::string_view key : {"networks", "x-quorl-networks"}) {
    for (auto& a : serviceAttachments(yaml::MapGet(svc, key))) {
      // Example: own {back}, networks [back], stash {back: {ipv4_address: X}, lan0} gives [back]
      // unpinned; lan0 is skipped as not own, and the stashed back as already taken.
      if (!own.contains(a.Network) || names(out, a.Network) || names(exclude, a.Network)) continue;
      out.push_back(std::move(a));
    }
  }
  return out;
}

// Saves the service's live networks, except those named in leaveOut, under x-quorl-networks before
// the caller deletes `networks`.
void stashSelectedNetworks(const NodePtr& svc, const std::set<std::string>& leaveOut) {
  std::vector<Attachment> current;
  for (auto& a : serviceAttachments(yaml::MapGet(svc, "networks"))) {
    if (!leaveOut.contains(a.Network)) current.push_back(std::move(a));
  }
  if (current.empty()) return;
  auto aliases = serviceAliases(svc);
  auto mac = yaml::MapGet(svc, "mac_address");
  // The default network alone, with no pins, no service MAC and no aliases on it, is what an
  // absent `networks` already means.
  if (current.size() == 1 && current[0].Network == "bridge" && !current[0].Pinned() && !mac &&
      !aliases.contains("bridge")) {
    return;  // plain default network: nothing worth remembering
  }
  // Static so that the reference returned by aliasesOf outlives the lambda call.
  static const std::vector<std::string> kNone;
  auto aliasesOf = [&](const std::string& network) -> const std::vector<std::string>& {
    auto it = aliases.find(network);
    return it == aliases.end() ? kNone : it->second;
  };
  // The service-level MAC belongs to the first network; callers remove it
  // from the service next, so it is kept here in both cases.
  if (current.front().MAC.empty() && mac) current.front().MAC = yaml::Text(mac);
  auto stash = yaml::MapGet(svc, "x-quorl-networks");
  if (stash && stash->IsMapping()) {
    for (const auto& a : current) {
      // An entry already in the stash is kept as it is and not overwritten, so the first stash of
      // a network wins.
      if (yaml::FindOwnKey(*stash, a.Network) >= 0) continue;
      stash->content.push_back(yaml::Scalar(a.Network));
      stash->content.push_back(networkPinsNode(a, aliasesOf(a.Network)));
    }
    return;
  }
  // A missing stash, or one that is not a mapping, is replaced by a new mapping holding the
  // current networks in order.
  auto m = yaml::NewMapping();
  for (const auto& a : current) {
    m->content.push_back(yaml::Scalar(a.Network));
    m->content.push_back(networkPinsNode(a, aliasesOf(a.Network)));
  }
  yaml::MapSet(svc, "x-quorl-networks", m);
}

// A new sequence of first's items followed by second's, a string item dropped
// when an item with the same text came before.
NodePtr mergedPorts(const NodePtr& first, const NodePtr& second) {
  // Only scalar items are deduplicated; mapping items are always kept. Example: first ["80:80"]
  // and second ["80:80", "443:443"] give ["80:80", "443:443"].
  auto out = yaml::NewSequence();
  std::vector<std::string> seen;
  for (const auto& list : {first, second}) {
    for (const auto& item : list->content) {
      if (item && item->IsScalar()) {
        if (std::find(seen.begin(), seen.end(), item->value) != seen.end()) continue;
        seen.push_back(item->value);
      }
      out->content.push_back(item);
    }
  }
  return out;
}

void stashPorts(const NodePtr& svc) {
  auto ports = yaml::MapGet(svc, "ports");
  if (!ports) return;
  auto published = yaml::MapGet(svc, "x-quorl-published");
  // Without a usable sequence in x-quorl-published, the ports value moves over whatever its shape;
  // when both are sequences, the earlier-stashed items come first.
  if (!published || !published->IsSequence()) {
    yaml::MapSet(svc, "x-quorl-published", ports);
  } else if (ports->IsSequence()) {
    yaml::MapSet(svc, "x-quorl-published", mergedPorts(published, ports));
  }
  deleteKey(svc, "ports");
}

void nameSelf(const NodePtr& svc, std::string_view name) {
  // Existing hostname and extra_hosts values are never changed; unnameSelf later removes only the
  // self entry, never the hostname.
  if (!yaml::MapGet(svc, "hostname")) yaml::MapSet(svc, "hostname", yaml::Scalar(name));
  if (!yaml::MapGet(svc, "extra_hosts")) {
    auto hosts = yaml::NewSequence();
    hosts->content.push_back(yaml::Scalar(selfEntry(name)));
    yaml::MapSet(svc, "extra_hosts", hosts);
  }
}

void unnameSelf(const NodePtr& svc, std::string_view name) {
  auto hosts = yaml::MapGet(svc, "extra_hosts");
  // A missing extra_hosts, or one that is not a sequence, is left alone.
  if (!hosts || !hosts->IsSequence()) return;
  std::string self = selfEntry(name);
  std::erase_if(hosts->content, [&](const NodePtr& item) { return yaml::Text(item) == self; });
  if (hosts->content.empty()) deleteKey(svc, "extra_hosts");
}

// Removes the entries from x-quorl-networks, and the key when it is left empty.
void dropStashEntries(const NodePtr& svc, const std::vector<std::string>& entries) {
  auto stash = yaml::MapGet(svc, "x-quorl-networks");
  if (!stash || !stash->IsMapping()) return;
  // Keys are matched as written, so callers pass both spellings where a network could be stored
  // under either name (see "default" and "bridge" below).
  for (const auto& e : entries) deleteKey(stash, e);
  if (stash->content.empty()) deleteKey(svc, "x-quorl-networks");
}

}  // namespace

// Inverse of stashPorts: stashed items come first, then live ones, with duplicate strings dropped.
// A non-sequence stash is not merged into existing ports, but the stash key is deleted in every
// case where it existed.
bool restorePorts(const NodePtr& svc) {
  auto published = yaml::MapGet(svc, "x-quorl-published");
  if (!published) return false;
  auto ports = yaml::MapGet(svc, "ports");
  if (!ports) {
    yaml::MapSet(svc, "ports", published);
  } else if (published->IsSequence()) {
    yaml::MapSet(svc, "ports", ports->IsSequence() ? mergedPorts(published, ports) : published);
  }
  deleteKey(svc, "x-quorl-published");
  return true;
}

Status moveService(const NodePtr& svc, std::string_view name, std::string_view mode,
                   const std::vector<Attachment>& attachments, const std::set<std::string>& own) {
  if (auto [shared, yes] = sharedNetworkMode(svc); yes) {
    // A placement change with no attachments leaves a shared stack as it is and counts as success.
    if (attachments.empty()) return Ok();
    return Fail("service " + q(name) + " uses network_mode: " + shared +
                    ", which quorl does not know how to move onto a network",
                ErrorKind::kInvalid);
  }
  // Read before any edit: clearing the stash or rewriting `networks` below would lose them.
  auto aliases = serviceAliases(svc);

  if (!attachments.empty()) {
    // Clears host/none first so that named networks are never written next to such a mode.
    clearMode(svc);
    std::vector<Attachment> list = attachments;
    // The requested attachments come first, then the own networks the service already had, live or
    // stashed, that were not requested. Example: request [lan0], networks [back], own {back} gives
    // [lan0, back].
    for (auto& a : ownAttachments(svc, own, attachments)) list.push_back(std::move(a));
    AliasMap toWrite;
    for (const auto& a : list) {
      if (auto it = aliases.find(a.Network); it != aliases.end()) toWrite[a.Network] = it->second;
    }
    // When the default network had aliases and is not in the new list, only they are kept, as a
    // bridge entry without pins. Otherwise the whole stash goes, since its own networks are now
    // live in the list.
    if (auto bridge = aliases.find("bridge"); bridge != aliases.end() && !names(list, "bridge")) {
      // Remember the aliases on the default network for the way back.
      QUORL_ASSIGN_OR_RETURN(NodePtr stash, yaml::MapEnsure(svc, "x-quorl-networks"));
      Attachment none;
      yaml::MapSet(stash, "bridge", networkPinsNode(none, bridge->second));
    } else {
      deleteKey(svc, "x-quorl-networks");
    }
    yaml::MapSet(svc, "networks", serviceNetworksNodeWithAliases(list, toWrite));
    // Per-network MACs now live in `networks`, so the service-level key is removed.
    deleteKey(svc, "mac_address");
    nameSelf(svc, name);
    stashPorts(svc);
    return Ok();
  }

  if (!mode.empty() && mode != "bridge") {
    // Must run before mac_address is deleted: stashSelectedNetworks moves the service MAC onto the
    // first stashed network.
    stashSelectedNetworks(svc, {});
    deleteKey(svc, "networks");
    deleteKey(svc, "mac_address");
    stashPorts(svc);
    // Clears the old mode and annotation before the new mode is written, so the step from host to
    // none leaves no stale value.
    clearMode(svc);
    unnameSelf(svc, name);
    yaml::MapSet(svc, "network_mode", yaml::Scalar(mode));
    if (mode == "none") {
      auto annotations = yaml::MapGet(svc, "annotations");
      if (!annotations || !annotations->IsMapping()) {
        annotations = yaml::NewMapping();
        yaml::MapSet(svc, "annotations", annotations);
      }
      // Checked both as an own key and through MapGet, so an entry that already exists in either
      // form is not added a second time.
      if (yaml::FindOwnKey(*annotations, kVnetAnnotation) < 0 &&
          !yaml::MapGet(annotations, kVnetAnnotation)) {
        annotations->content.push_back(yaml::Scalar(kVnetAnnotation));
        annotations->content.push_back(yaml::Scalar("new"));
      }
    }
    return Ok();
  }

  // Back to the default network.
  auto keep = ownAttachments(svc, own);
  // Only the non-own networks being left are stashed; own networks are written back live.
  stashSelectedNetworks(svc, own);
  // Own names are never "bridge", since ownNetworks skips it, so a stashed default-network entry
  // survives this step.
  if (!own.empty()) dropStashEntries(svc, std::vector<std::string>(own.begin(), own.end()));
  if (!keep.empty()) {
    AliasMap toWrite;
    for (const auto& a : keep) {
      if (auto it = aliases.find(a.Network); it != aliases.end()) toWrite[a.Network] = it->second;
    }
    yaml::MapSet(svc, "networks", serviceNetworksNodeWithAliases(keep, toWrite));
  } else if (auto bridge = aliases.find("bridge"); bridge != aliases.end()) {
    Attachment def;
    def.Network = "bridge";
    yaml::MapSet(svc, "networks",
                 serviceNetworksNodeWithAliases({def}, {{"bridge", bridge->second}}));
    dropStashEntries(svc, {"default", "bridge"});
  } else {
    // No `networks` key means the default network alone.
    deleteKey(svc, "networks");
  }
  deleteKey(svc, "mac_address");
  clearMode(svc);
  restorePorts(svc);
  unnameSelf(svc, name);
  return Ok();
}

}  // namespace quorl::compose
