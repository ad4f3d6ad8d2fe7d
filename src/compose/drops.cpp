// Removing what depends on variables left without a value.
#include "compose/drops.h"

#include <re2/re2.h>

#include <algorithm>
#include <functional>

#include "base/text.h"
#include "compose/env.h"
#include "compose/network_nodes.h"
#include "compose/tree.h"

namespace quorl::compose {

using yaml::NodePtr;

namespace {

// This is a linear search, and names compare exactly and case-sensitively.
bool isOneOf(const std::vector<std::string>& vars, std::string_view name) {
  return std::find(vars.begin(), vars.end(), name) != vars.end();
}

// Nothing but $NAME or ${NAME} of one of vars.
bool refersTo(std::string_view value, const std::vector<std::string>& vars) {
  // Blanks around the value are trimmed first, so "  ${TOKEN}  " counts. "${TOKEN:-x}" and
  // "prefix-${TOKEN}" do not, because the exact pattern allows no operator and no other text. The
  // name comes from the braced group or, when that is empty, the bare one.
  std::string braced, bare;
  if (!re2::RE2::FullMatch(TrimSpace(value), ExactReferencePattern(), &braced, &bare)) return false;
  return isOneOf(vars, braced.empty() ? bare : braced);
}

// Runs edit on the value of key in every service where wanted(value) holds;
// each such service is unshared first. Services where it does not hold are
// left as written.
Status editServiceKey(const Doc& d, std::string_view key,
                      const std::function<bool(const NodePtr&)>& wanted,
                      const std::function<void(const NodePtr&)>& edit) {
  // wanted is tested on the resolved value, so services with nothing to change are never unshared
  // and keep their text and anchors. A matching service goes through prepareService, and edit gets
  // the key's node from that returned node. If prepareService fails, the error is returned and
  // later services are not visited.
  auto services = servicesOf(d);
  for (const auto& e : serviceEntries(services)) {
    // An entry whose resolved body is missing or is not a mapping has no keys to edit.
    if (!e.resolved || !e.resolved->IsMapping()) continue;
    auto value = yaml::MapGet(e.resolved, key);
    if (!value || !wanted(value)) continue;
    QUORL_ASSIGN_OR_RETURN(NodePtr svc, prepareService(d, services, e));
    edit(yaml::MapGet(svc, key));
  }
  return Ok();
}

// Aliases are followed first. Non-scalars, such as long-syntax volume mappings, never match, and
// referencesAny lets fallback forms like ${MEDIA:-/srv/media} through.
bool scalarReferences(const NodePtr& n, const std::vector<std::string>& vars) {
  auto item = yaml::Deref(n);
  return item && item->IsScalar() && referencesAny(item->value, vars);
}

// A list item "NAME=value" is tested on the text after its first '=', and an item without '=' such
// as "PLAIN" never matches. With vars {"TOKEN"}, "TOKEN=${TOKEN}" matches but
// "URL=prefix-${TOKEN}" does not.
bool envItemRefers(const NodePtr& n, const std::vector<std::string>& vars) {
  auto item = yaml::Deref(n);
  if (!item || !item->IsScalar()) return false;
  auto eq = item->value.find('=');
  return eq != std::string::npos && refersTo(std::string_view(item->value).substr(eq + 1), vars);
}

bool envValueRefers(const NodePtr& value, const std::vector<std::string>& vars) {
  return value && value->IsScalar() && refersTo(value->value, vars);
}

}  // namespace

Result<std::string> dropSeqEntriesReferencing(std::string_view compose, std::string_view key,
                                              const std::vector<std::string>& vars) {
  // An empty vars list returns the input byte for byte without parsing it.
  if (vars.empty()) return std::string(compose);
  QUORL_ASSIGN_OR_RETURN(Doc d, parseCompose(compose));
  // A readable document without services also comes back unchanged. Parse errors and a non-mapping
  // root are returned as errors.
  if (!servicesOf(d)) return std::string(compose);
  QUORL_RETURN_IF_ERROR(editServiceKey(
      d, key,
      [&](const NodePtr& list) {
        // A service is edited only when at least one item refers to a variable. A list emptied
        // this way stays as an empty list, written as "ports: []".
        return list->IsSequence() &&
               std::any_of(list->content.begin(), list->content.end(),
                           [&](const NodePtr& item) { return scalarReferences(item, vars); });
      },
      [&](const NodePtr& list) {
        std::erase_if(list->content,
                      [&](const NodePtr& item) { return scalarReferences(item, vars); });
      }));
  return encodeRoot(d);
}

Result<std::string> DropVolumesReferencing(std::string_view compose,
                                           const std::vector<std::string>& vars) {
  return dropSeqEntriesReferencing(compose, "volumes", vars);
}

Result<std::string> DropPortsReferencing(std::string_view compose,
                                         const std::vector<std::string>& vars) {
  return dropSeqEntriesReferencing(compose, "ports", vars);
}

Result<std::string> DropEnvReferencing(std::string_view compose,
                                       const std::vector<std::string>& vars) {
  if (vars.empty()) return std::string(compose);
  QUORL_ASSIGN_OR_RETURN(Doc d, parseCompose(compose));
  if (!servicesOf(d)) return std::string(compose);
  // For a sequence this looks at items; for a mapping it looks at dereferenced values.
  auto anyToDrop = [&](const NodePtr& env) {
    if (env->IsSequence()) {
      return std::any_of(env->content.begin(), env->content.end(),
                         [&](const NodePtr& item) { return envItemRefers(item, vars); });
    }
    if (env->IsMapping()) {
      for (const auto& [key, value] : yaml::Pairs(env)) {
        if (envValueRefers(yaml::Deref(value), vars)) return true;
      }
      // A merged entry may refer too; the unshared copy shows it.
      return yaml::HasDirectMerge(*env);
    }
    return false;
  };
  QUORL_RETURN_IF_ERROR(editServiceKey(d, "environment", anyToDrop, [&](const NodePtr& env) {
    if (env->IsSequence()) {
      std::erase_if(env->content, [&](const NodePtr& item) { return envItemRefers(item, vars); });
    } else if (env->IsMapping()) {
      // Mapping content alternates key and value, so the loop steps in pairs and checks the same
      // index again after erasing a pair. For [TOKEN,$TOKEN,KEEP,x], entries 0 and 1 are erased
      // and KEEP is then checked at 0.
      for (size_t i = 0; i + 1 < env->content.size();) {
        if (envValueRefers(env->content[i + 1], vars)) {
          env->content.erase(env->content.begin() + static_cast<std::ptrdiff_t>(i),
                             env->content.begin() + static_cast<std::ptrdiff_t>(i) + 2);
        } else {
          i += 2;
        }
      }
    }
  }));
  return encodeRoot(d);
}

std::string DropTopLevelKey(std::string_view compose, std::string_view key) {
  // An unreadable text, a missing key, a failed removal or a failed encode each fall back to the
  // original text, so no error is ever reported.
  auto d = readCompose(compose);
  if (!d) return std::string(compose);
  // A negative index means the top mapping has no such key.
  int at = yaml::FindOwnKey(*d->top, key);
  if (at < 0) return std::string(compose);
  if (!removePairAt(*d, d->top, static_cast<size_t>(at))) return std::string(compose);
  auto text = encodeRoot(*d);
  return text ? *text : std::string(compose);
}

}  // namespace quorl::compose
