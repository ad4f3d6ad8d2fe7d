// Internal to the compose module: reading and writing a service's networks on
// the node tree, shared by the network readers and the network edits.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "compose/networks.h"
#include "yaml/node.h"

namespace quorl::compose {

using AliasMap = std::map<std::string, std::vector<std::string>>;

// "default" <-> "bridge"; other names pass unchanged.
std::string quorlName(std::string_view composeName);
std::string composeName(std::string_view quorlName);

// Names (system naming) of the networks the document defines itself.
std::set<std::string> ownNetworks(const yaml::NodePtr& top);

// Attachments read from a `networks` (or `x-quorl-networks`) value.
std::vector<Attachment> serviceAttachments(const yaml::NodePtr& networks);

// Aliases per network (system naming): `networks` first, then the ones set
// aside under `x-quorl-networks`.
AliasMap serviceAliases(const yaml::NodePtr& service);

// The service has a `ports` or an `x-quorl-published` key, whatever the value.
bool hasPublishedPorts(const yaml::NodePtr& service);

// {ipv4_address, ipv6_address, mac_address, aliases} of an attachment.
yaml::NodePtr networkPinsNode(const Attachment& a, const std::vector<std::string>& aliases);
// The short form (a list of names) when nothing is pinned and no aliases are
// given, otherwise the long form.
yaml::NodePtr serviceNetworksNodeWithAliases(const std::vector<Attachment>& list,
                                             const AliasMap& aliases);

// True when key is one of m's keys, own or merged (aliases followed).
bool hasKey(const yaml::NodePtr& m, std::string_view key);

}  // namespace quorl::compose
