// Internal to the compose module: the frame every edit of a compose document
// shares on top of the YAML node tree (parse with the common messages, find
// the services, find and unshare the service to write, remove pairs without
// leaving aliases behind, encode).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "yaml/node.h"

namespace quorl::compose {

// A parsed compose document: the document node and its top-level mapping.
struct Doc {
  yaml::NodePtr doc;
  yaml::NodePtr top;
};

// Parses an edit's input: "parse compose: %w" when the text is not YAML,
// "compose is not a YAML mapping" when it is empty or its top is no mapping.
Result<Doc> parseCompose(std::string_view text);
// The same for readers, which never fail: nullopt on either failure.
std::optional<Doc> readCompose(std::string_view text);

// The top-level `services` value when it is a mapping (aliases and merges
// followed), else nullptr.
yaml::NodePtr servicesOf(const Doc& d);

// One pair of the services mapping.
struct ServiceEntry {
  std::string name;
  size_t valueIndex = 0;   // position of the value in services->content
  yaml::NodePtr raw;       // the value as written (may be an alias)
  yaml::NodePtr resolved;  // the value with aliases followed
};
std::vector<ServiceEntry> serviceEntries(const yaml::NodePtr& services);

// The service's mapping unshared and ready to be written ("" = the first
// service). Errors: "compose has no services", "first service is not a
// mapping", "no service named %q", "service %q is not a mapping".
Result<yaml::NodePtr> serviceNode(const Doc& d, std::string_view name);

// Finds the service ("" = the first) without changing anything, with the
// errors of serviceNode.
Result<ServiceEntry> findService(const Doc& d, std::string_view name);

// Unshares the service at entry.valueIndex and returns its writable copy.
Result<yaml::NodePtr> prepareService(const Doc& d, const yaml::NodePtr& services,
                                     const ServiceEntry& entry);

// Writes the document back: two-space indent, comments, key order and styles
// of everything not edited kept.
Result<std::string> encodeRoot(const Doc& d);

// Removes the own pair at key position keyIndex of mapping m after making the
// rest of the document independent of it, so that no alias is left pointing
// at an anchor the pair defined.
Status removePairAt(const Doc& d, const yaml::NodePtr& m, size_t keyIndex);
// Removes every own pair of key from m (merges inlined first when a merge
// source supplies it), unsharing each removed pair first.
Status removeKey(const Doc& d, const yaml::NodePtr& m, std::string_view key);
// Removes item i of a sequence, unsharing it first.
Status removeItemAt(const Doc& d, const yaml::NodePtr& seq, size_t i);

// True when n (aliases followed) is a scalar with the text, of any tag.
bool isScalar(const yaml::NodePtr& n);
// The scalar's text when n (aliases followed) is a string scalar, else nullopt.
std::optional<std::string> stringText(const yaml::NodePtr& n);

}  // namespace quorl::compose
