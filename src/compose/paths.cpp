// Relative host paths of an adopted project made absolute.
#include "compose/paths.h"

#include "base/text.h"
#include "compose/network_nodes.h"
#include "compose/tree.h"

namespace quorl::compose {

using yaml::NodePtr;

namespace {

// Only ".", "./…" and "../…" count as relative. Named volumes ("data"), "/abs", "~/x" and
// "${DIR}/y" stay as written.
bool relativeSource(std::string_view s) {
  return s == "." || s.starts_with("./") || s.starts_with("../");
}

// Unlike volume sources, any env_file path not starting with '/' is joined, including a bare
// "a.env".
std::string absEnvFile(std::string_view dir, std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  return JoinPath(dir, path);
}

// Sets the scalar's text when it differs; true when it did (or would, when
// apply is false).
bool rewrite(const NodePtr& n, const std::string& text, bool apply) {
  // Returns false for a null node, a non-scalar or an identical text, so a path that is already
  // right reports no change.
  if (!n || !n->IsScalar() || n->value == text) return false;
  if (apply) n->value = text;
  return true;
}

// In the short form, the source is the text before the first colon and the rest is kept whole. For
// example, "../shared:/s:ro" under "/srv/proj" becomes "/srv/shared:/s:ro". An entry without a
// colon ("bare") is left alone, and in the long form only the `source` key is rewritten.
bool rewriteVolume(const NodePtr& item, std::string_view dir, bool apply) {
  auto n = yaml::Deref(item);
  if (!n) return false;
  if (n->IsScalar()) {
    auto colon = n->value.find(':');
    if (colon == std::string::npos) return false;
    std::string_view source = std::string_view(n->value).substr(0, colon);
    if (!relativeSource(source)) return false;
    return rewrite(n, JoinPath(dir, source) + n->value.substr(colon), apply);
  }
  if (n->IsMapping()) {
    auto source = yaml::MapGet(n, "source");
    if (source && source->IsScalar() && relativeSource(source->value)) {
      return rewrite(source, JoinPath(dir, source->value), apply);
    }
  }
  return false;
}

bool rewriteEnvFile(const NodePtr& item, std::string_view dir, bool apply) {
  auto n = yaml::Deref(item);
  if (!n) return false;
  if (n->IsScalar()) return rewrite(n, absEnvFile(dir, n->value), apply);
  if (n->IsMapping()) {
    auto path = yaml::MapGet(n, "path");
    if (path && path->IsScalar()) return rewrite(path, absEnvFile(dir, path->value), apply);
  }
  return false;
}

// Rewrites the service's paths; with apply false it only tells whether
// anything would change, so that services without relative paths stay as
// written.
bool rewriteService(const NodePtr& svc, std::string_view dir, bool apply) {
  bool changed = false;
  auto volumes = yaml::MapGet(svc, "volumes");
  if (volumes && volumes->IsSequence()) {
    // The call comes before `|| changed` so that every item is still visited once changed is true.
    // In the other order, short-circuiting would skip the remaining rewrites.
    for (const auto& item : volumes->content) changed = rewriteVolume(item, dir, apply) || changed;
  }
  auto envFile = yaml::MapGet(svc, "env_file");
  if (envFile && envFile->IsSequence()) {
    for (const auto& item : envFile->content) changed = rewriteEnvFile(item, dir, apply) || changed;
  } else if (envFile && envFile->IsScalar()) {
    changed = rewriteEnvFile(envFile, dir, apply) || changed;
  }
  return changed;
}

}  // namespace

// Runs two passes per service. A dry run first checks the resolved node, which may be shared
// through an anchor or a merge. Only a service that would change goes through prepareService to
// get a node of its own to edit. Services that need no rewrite keep their aliases and merges
// untouched.
Result<std::string> AbsolutePaths(std::string_view compose, std::string_view dir) {
  QUORL_ASSIGN_OR_RETURN(Doc d, parseCompose(compose));
  auto services = servicesOf(d);
  for (const auto& e : serviceEntries(services)) {
    if (!e.resolved || !e.resolved->IsMapping()) continue;
    if (!rewriteService(e.resolved, dir, false)) continue;
    QUORL_ASSIGN_OR_RETURN(NodePtr svc, prepareService(d, services, e));
    rewriteService(svc, dir, true);
  }
  return encodeRoot(d);
}

}  // namespace quorl::compose
