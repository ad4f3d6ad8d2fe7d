// Edits of the set of services, and the services a change affects.
#include "compose/service_set.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/text.h"
#include "compose/network_nodes.h"
#include "compose/tree.h"
#include "compose/util.h"
#include "yaml/parser.h"

namespace quorl::compose {

using yaml::NodePtr;

namespace {

// Expands variables in every string of decoded data, keys included. Done
// after decoding, so that a value holding ": ", "#", quotes or a line break
// cannot change the structure the YAML text describes.
nlohmann::json expandStrings(const nlohmann::json& j, const Env& env) {
  if (j.is_string()) return ExpandEnv(j.get_ref<const std::string&>(), env);
  if (j.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : j) out.push_back(expandStrings(item, env));
    return out;
  }
  if (j.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : j.items()) out[ExpandEnv(key, env)] = expandStrings(value, env);
    return out;
  }
  return j;
}

// Service name to its canonical text; nullopt for a service that could not be
// decoded (it counts as changed).
using Canonical = std::map<std::string, std::optional<std::string>>;

Canonical canonicalServices(std::string_view compose, const Env& env) {
  Canonical out;
  auto d = readCompose(compose);
  if (!d) return out;
  auto services = servicesOf(*d);
  if (!services) return out;
  std::string envJson = nlohmann::json(env).dump();
  for (const auto& e : serviceEntries(services)) {
    std::optional<std::string>& slot = out[e.name];
    slot.reset();
    auto copy = yaml::CloneResolved(e.raw);
    if (!copy) continue;
    nlohmann::json data;
    if (!yaml::Decode(*copy, &data)) continue;
    try {
      // dump() sorts object keys: key order in the document does not count.
      std::string text = expandStrings(data, env).dump();
      if (*copy && (*copy)->IsMapping() && hasKey(*copy, "env_file")) {
        text.push_back('\0');
        text += envJson;
      }
      slot = std::move(text);
    } catch (const nlohmann::json::exception&) {
      // Invalid UTF-8 cannot be dumped; the service counts as changed.
    }
  }
  return out;
}

// The fragment re-indented under "services:" by two blanks.
std::string indentFragment(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  auto lines = Split(text, "\n");
  size_t common = std::string::npos;
  for (const auto& line : lines) {
    if (TrimSpace(line).empty()) continue;
    size_t n = 0;
    while (n < line.size() && line[n] == ' ') ++n;
    common = std::min(common, n);
  }
  if (common == std::string::npos) return "";
  std::string out;
  for (const auto& line : lines) {
    if (TrimSpace(line).empty()) {
      out += "\n";
      continue;
    }
    out += "  ";
    out += line.substr(common);
    out += "\n";
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// True when the depends_on value names one of the services.
bool dependsOnAny(const NodePtr& deps, const std::vector<std::string>& names) {
  if (!deps) return false;
  if (deps->IsSequence()) {
    for (const auto& item : deps->content) {
      if (contains(names, yaml::Text(item))) return true;
    }
  } else if (deps->IsMapping()) {
    for (const auto& [key, value] : yaml::Pairs(deps)) {
      if (contains(names, yaml::Text(key))) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> ChangedServices(std::string_view oldCompose, const Env& oldEnv,
                                         std::string_view newCompose, const Env& newEnv) {
  auto before = canonicalServices(oldCompose, oldEnv);
  auto after = canonicalServices(newCompose, newEnv);
  std::vector<std::string> changed;
  for (const auto& [name, text] : after) {
    auto it = before.find(name);
    if (!text || it == before.end() || !it->second || *it->second != *text) {
      changed.push_back(name);
    }
  }
  std::sort(changed.begin(), changed.end());
  return changed;
}

Result<std::string> AddServices(std::string_view compose, std::string_view fragment) {
  if (TrimSpace(fragment).empty()) return std::string(compose);
  QUORL_ASSIGN_OR_RETURN(Doc d, parseCompose(compose));
  auto parsed = yaml::Parse("services:\n" + indentFragment(fragment));
  if (!parsed) return WrapFail("parse services to add", std::move(parsed).error());
  NodePtr fragTop = (*parsed)->content.empty() ? nullptr : (*parsed)->content.front();
  auto adding = yaml::MapGet(fragTop, "services");
  if (!adding || !adding->IsMapping()) {
    return Fail("services to add are not a mapping", ErrorKind::kInvalid);
  }
  QUORL_ASSIGN_OR_RETURN(NodePtr services, yaml::MapEnsure(d.top, "services"));
  // A comment above the fragment's first service belongs to that service.
  if (!adding->content.empty() && !adding->headComment.empty()) {
    std::string head(TrimLeft(adding->headComment, "\n"));
    NodePtr& firstKey = adding->content.front();
    if (!firstKey->headComment.empty()) head += "\n" + firstKey->headComment;
    firstKey->headComment = head;
  }
  for (size_t i = 0; i + 1 < adding->content.size(); i += 2) {
    std::string name(yaml::Text(adding->content[i]));
    if (yaml::MapGet(services, name)) {
      return Fail("service " + q(name) + " is already in the compose", ErrorKind::kAlreadyExists);
    }
    services->content.push_back(adding->content[i]);
    services->content.push_back(adding->content[i + 1]);
  }
  return encodeRoot(d);
}

Result<std::string> DropServices(std::string_view compose, const std::vector<std::string>& names) {
  if (names.empty()) return std::string(compose);
  QUORL_ASSIGN_OR_RETURN(Doc d, parseCompose(compose));
  auto services = servicesOf(d);
  if (!services) return std::string(compose);
  for (size_t i = 0; i + 1 < services->content.size();) {
    if (contains(names, yaml::Text(services->content[i]))) {
      QUORL_RETURN_IF_ERROR(removePairAt(d, services, i));
    } else {
      i += 2;
    }
  }
  for (const auto& e : serviceEntries(services)) {
    if (!e.resolved || !e.resolved->IsMapping()) continue;
    // Services that do not name a dropped one are left as written, shared
    // anchors included.
    if (!dependsOnAny(yaml::MapGet(e.resolved, "depends_on"), names)) continue;
    QUORL_ASSIGN_OR_RETURN(NodePtr svc, prepareService(d, services, e));
    auto deps = yaml::MapGet(svc, "depends_on");
    if (deps->IsSequence()) {
      std::erase_if(deps->content,
                    [&](const NodePtr& item) { return contains(names, yaml::Text(item)); });
      if (deps->content.empty()) QUORL_RETURN_IF_ERROR(removeKey(d, svc, "depends_on"));
    } else if (deps->IsMapping()) {
      for (size_t i = 0; i + 1 < deps->content.size();) {
        if (contains(names, yaml::Text(deps->content[i]))) {
          deps->content.erase(deps->content.begin() + static_cast<std::ptrdiff_t>(i),
                              deps->content.begin() + static_cast<std::ptrdiff_t>(i) + 2);
        } else {
          i += 2;
        }
      }
    }
  }
  return encodeRoot(d);
}

Result<std::string> AddDependsOn(std::string_view compose, std::string_view service,
                                 const std::vector<std::string>& deps) {
  if (deps.empty()) return std::string(compose);
  QUORL_ASSIGN_OR_RETURN(Doc d, parseCompose(compose));
  QUORL_ASSIGN_OR_RETURN(NodePtr svc, serviceNode(d, service));
  for (const auto& dep : deps) {
    // The empty name would mean "the first service" to the lookup.
    auto found = dep.empty()
                     ? Result<ServiceEntry>(Fail("no service named \"\"", ErrorKind::kNotFound))
                     : findService(d, dep);
    if (!found) return WrapFail("depends_on " + q(dep), std::move(found).error());
  }
  auto list = yaml::MapGet(svc, "depends_on");
  if (!list) {
    list = yaml::NewSequence();
    yaml::MapSet(svc, "depends_on", list);
  }
  if (!list->IsSequence()) {
    return Fail("service " + q(service) + " uses the long depends_on form; cannot add to it",
                ErrorKind::kInvalid);
  }
  std::vector<std::string> have;
  for (const auto& item : list->content) have.emplace_back(yaml::Text(item));
  for (const auto& dep : deps) {
    // Each dependency once: a repeated entry makes the list invalid for compose.
    if (contains(have, dep)) continue;
    have.push_back(dep);
    list->content.push_back(yaml::Scalar(dep));
  }
  return encodeRoot(d);
}

}  // namespace quorl::compose
