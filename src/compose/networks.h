// Network attachments of compose services: how the system reads a document's
// networks (compose's `default` is called "bridge"), which networks are the
// document's own, and what it has set aside under `x-quorl-networks` and
// `x-quorl-published`. Readers never fail: an unreadable text reads as empty.
// Plain functions; any thread may call them.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorl::compose {

// One service's place on one network; also a JSON record of the HTTP API
// ("network" always, the other keys only when set).
struct Attachment {
  std::string Network;  // system naming: "bridge" for compose's default
  std::string Service;  // in a request, "" means every service
  std::string IP;
  std::string IP6;
  std::string MAC;
  std::string Iface;  // carried for callers; never read from or written to a document
  bool Own = false;

  bool Pinned() const { return !IP.empty() || !IP6.empty() || !MAC.empty(); }
  bool operator==(const Attachment&) const = default;
};
void to_json(nlohmann::json& j, const Attachment& a);
void from_json(const nlohmann::json& j, Attachment& a);

// True for "", "bridge", "none" and "host", which need no definition.
bool BuiltIn(std::string_view network);

// Each service's attachments (services written as aliases are skipped).
std::map<std::string, std::vector<Attachment>> ServiceAttachments(std::string_view compose);

// The networks every service shares, when they all list the same names in the
// same order and none has a network_mode; nullopt otherwise or when empty.
std::optional<std::vector<Attachment>> AttachedNetworks(std::string_view compose);

// Network and IPv4 address of the first shared attachment; ("", "") if none.
std::pair<std::string, std::string> AttachedNetwork(std::string_view compose);

// The named networks the first service with any has set aside, own networks
// and a bare "bridge" left out; nullopt when none has.
std::optional<std::vector<Attachment>> StashedNetworks(std::string_view compose);

// "host" or "none" when every service has that network_mode, else "".
std::string NetworkMode(std::string_view compose);

// True when the stack is in host mode with more than one service.
bool NoNamedNetworks(std::string_view compose);

// The document for a compose tool that reads a service's networks only as a
// list of names: each service's networks written as a mapping become the list
// of its keys, their settings (addresses, aliases) dropped; everything else
// stays as written. nullopt when no service writes them as a mapping or the
// text is not a compose document.
std::optional<std::string> NetworksAsNames(std::string_view compose);

// The keys of the top-level networks the document defines itself ("bridge"
// and networks declared external other than `external: false` left out).
std::vector<std::string> OwnNetworks(std::string_view compose);

}  // namespace quorl::compose
