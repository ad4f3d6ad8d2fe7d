// The services model read from a compose document.
#include "compose/services.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "compose/doc_readers.h"
#include "compose/mount_entry.h"
#include "compose/mount_options.h"
#include "compose/network_nodes.h"
#include "compose/tree.h"

namespace quorl::compose {

using yaml::NodePtr;

namespace {

// A value as the services model reads it: the scalar's text with double
// quotes stripped from both ends, variables expanded; "" for other nodes.
std::string readScalar(const NodePtr& n, const Env& env) {
  // Trimming happens before ExpandEnv, so double quotes that come from an expanded value are kept.
  return ExpandEnv(Trim(yaml::Text(n), "\""), env);
}

// The own pairs of a mapping with merge keys resolved (an environment or
// annotations block may pull shared entries in with "<<").
std::vector<std::pair<NodePtr, NodePtr>> resolvedPairs(const NodePtr& m) {
  if (!m || !m->IsMapping()) return {};
  // Without a merge key at this level, the pairs are taken as written. With one, pairs come from
  // yaml::CloneResolved so merged entries show up as own pairs, and a null result yields no pairs
  // at all.
  if (!yaml::HasDirectMerge(*m)) return yaml::Pairs(m);
  auto copy = yaml::CloneResolved(m);
  if (!copy) return {};
  return yaml::Pairs(*copy);
}

// Each item is expanded before parsing, and items parsePort rejects are dropped. For example,
// "${WEB_PORT}:80" with WEB_PORT unset becomes ":80" and is left out. A ports value that is not a
// sequence gives no ports.
std::vector<PortMap> readPorts(const NodePtr& list, const Env& env) {
  std::vector<PortMap> out;
  if (!list || !list->IsSequence()) return out;
  for (const auto& item : list->content) {
    if (auto p = parsePort(readScalar(item, env))) out.push_back(*p);
  }
  return out;
}

// Reads short-syntax entries only. "/srv/a:/a:ro,z" gives Source "/srv/a", Dest "/a", Options
// {"ro","z"} and ReadOnly true, while "data:/var/lib/x" gives Name "data" with no options.
std::vector<VolMount> readVolumes(const NodePtr& list, const Env& env) {
  std::vector<VolMount> out;
  if (!list || !list->IsSequence()) return out;
  for (const auto& item : list->content) {
    auto parts = Split(readScalar(item, env), ":");
    // An entry with no second field, or whose destination is not absolute, is skipped. So is a
    // source that is neither absolute nor a full match of NamedVolumePattern.
    if (parts.size() < 2 || !parts[1].starts_with('/')) continue;
    VolMount v;
    if (parts[0].starts_with('/')) {
      v.Source = parts[0];
    } else if (re2::RE2::FullMatch(parts[0], NamedVolumePattern())) {
      v.Name = parts[0];
    } else {
      continue;
    }
    v.Dest = parts[1];
    // Everything after the destination is rejoined with ":" before MountOptions splits it, so the
    // options field is taken whole.
    if (parts.size() > 2) {
      std::vector<std::string> rest(parts.begin() + 2, parts.end());
      v.Options = MountOptions(Join(rest, ":"));
      // Only an exact "ro" option sets ReadOnly.
      v.ReadOnly = std::find(v.Options.begin(), v.Options.end(), "ro") != v.Options.end();
    }
    out.push_back(std::move(v));
  }
  return out;
}

Service readService(const std::string& name, const NodePtr& svc, const Env& env) {
  Service s;
  s.Name = name;
  s.Image = readScalar(yaml::MapGet(svc, "image"), env);
  std::string pull = readScalar(yaml::MapGet(svc, "pull_policy"), env);
  // Built is set by the presence of a build key alone, whatever its value, or by either of the two
  // pull policies.
  s.Built = hasKey(svc, "build") || pull == "never" || pull == "build";
  std::string mode = readScalar(yaml::MapGet(svc, "network_mode"), env);
  // Only the exact texts "host" and "none" set a flag; any other mode leaves both false.
  s.NetworkHost = mode == "host";
  s.NetworkNone = mode == "none";

  // The file named by env_file is not read here. Its presence copies the whole given environment,
  // and the entries below then overwrite matching keys.
  if (hasKey(svc, "env_file")) s.Env.insert(env.begin(), env.end());
  auto environment = yaml::MapGet(svc, "environment");
  if (environment && environment->IsSequence()) {
    for (const auto& item : environment->content) {
      std::string text = readScalar(item, env);
      auto eq = text.find('=');
      // List items split at the first '=', so "A=b=c" gives A → "b=c". Items without '=' or with
      // an empty name are skipped, while "A=" gives an empty value.
      if (eq == std::string::npos || eq == 0) continue;
      s.Env[text.substr(0, eq)] = text.substr(eq + 1);
    }
  } else {
    // In the mapping form, keys are taken as written and only values are expanded.
    for (const auto& [key, value] : resolvedPairs(environment)) {
      s.Env[std::string(yaml::Text(key))] = readScalar(value, env);
    }
  }

  auto deps = yaml::MapGet(svc, "depends_on");
  // depends_on may be a list of names or a mapping whose keys are names with conditions as values.
  // Either way only the names are kept, unexpanded.
  if (deps && deps->IsSequence()) {
    for (const auto& item : deps->content) s.DependsOn.emplace_back(yaml::Text(item));
  } else {
    for (const auto& [key, value] : resolvedPairs(deps)) s.DependsOn.emplace_back(yaml::Text(key));
  }

  for (const auto& [key, value] : resolvedPairs(yaml::MapGet(svc, "annotations"))) {
    s.Annotations[std::string(yaml::Text(key))] = readScalar(value, env);
  }
  s.Ports = readPorts(yaml::MapGet(svc, "ports"), env);
  // Ports set aside under the extension key are read by the same rules as ports.
  s.Stashed = readPorts(yaml::MapGet(svc, "x-quorl-published"), env);
  s.Volumes = readVolumes(yaml::MapGet(svc, "volumes"), env);
  return s;
}

}  // namespace

// Uses the strict parse so the message is the parser's own; a successful parse gives the empty
// string.
std::string ParseProblem(std::string_view compose) {
  auto d = parseCompose(compose);
  return d ? std::string() : d.error().message();
}

std::vector<Service> ParseServices(std::string_view compose, const Env& env) {
  // A text that is not YAML, or whose top is not a mapping, yields an empty list rather than an
  // error.
  auto d = readCompose(compose);
  if (!d) return {};
  return parseServicesIn(*d, env);
}

std::vector<Service> parseServicesIn(const Doc& d, const Env& env) {
  std::vector<Service> out;
  // Entries come in document order. The check below looks at raw rather than resolved, so an alias
  // to a mapping is skipped along with scalar or sequence values.
  for (const auto& e : serviceEntries(servicesOf(d))) {
    // A service written as an alias of another is not a service of its own.
    if (!e.raw || !e.raw->IsMapping()) continue;
    out.push_back(readService(e.name, e.raw, env));
  }
  return out;
}

std::vector<std::string> WithDependents(std::string_view compose,
                                        const std::vector<std::string>& names) {
  // Reads services with an empty environment. Names and depends_on entries are never expanded, so
  // this does not change the result.
  return WithDependents(ParseServices(compose), names);
}

std::vector<std::string> WithDependents(const std::vector<Service>& services,
                                        const std::vector<std::string>& names) {
  // Grows a set to a fixed point: each pass adds every service that depends on a member, and
  // passes repeat until one adds nothing. With b depending on a, c on b, and start {a}, the first
  // pass adds b and then c, since b is already in the set when c is checked; the second pass adds
  // nothing. Duplicate input names collapse in the set.
  std::set<std::string> set(names.begin(), names.end());
  bool added = true;
  while (added) {
    added = false;
    for (const auto& s : services) {
      if (set.contains(s.Name)) continue;
      for (const auto& dep : s.DependsOn) {
        if (set.contains(dep)) {
          set.insert(s.Name);
          added = true;
          break;
        }
      }
    }
  }
  // Output follows document order, not input order. Only service names are emitted, so unknown
  // input names drop out.
  std::vector<std::string> out;
  for (const auto& s : services) {
    if (set.contains(s.Name)) out.push_back(s.Name);
  }
  return out;
}

}  // namespace quorl::compose
