// The services model: what a compose document asks for (images, ports,
// environment, mounts, network modes, dependencies), read without editing it.
// ParseServices never fails: a document it cannot read gives no services.
// Plain functions; any thread may call them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "compose/env.h"
#include "compose/ports.h"

namespace quorl::compose {

// One short-syntax volume entry that names a host path or a named volume.
struct VolMount {
  std::string Source;  // host path of a bind mount; empty for a named volume
  std::string Name;    // volume name; empty for a bind mount
  std::string Dest;
  bool ReadOnly = false;
  std::vector<std::string> Options;
  bool operator==(const VolMount&) const = default;
};

// One service as read, variables expanded from the environment given.
struct Service {
  std::string Name;
  std::string Image;
  std::map<std::string, std::string> Env;
  std::vector<PortMap> Ports;
  std::vector<PortMap> Stashed;  // ports set aside under x-quorl-published
  std::vector<VolMount> Volumes;
  bool NetworkHost = false;
  bool NetworkNone = false;
  std::vector<std::string> DependsOn;
  std::map<std::string, std::string> Annotations;
  bool Built = false;  // built locally: `build`, or pull_policy never/build
  bool operator==(const Service&) const = default;
};

// The services of the document in document order; empty when the text does
// not parse or has no services mapping.
std::vector<Service> ParseServices(std::string_view compose, const Env& env = {});

// Why the text is no compose document: the parser's error with its line and
// column, or "compose is not a YAML mapping"; "" when it parses.
std::string ParseProblem(std::string_view compose);

// The given services and every service that depends on them, directly or not,
// in document order. Names that are not services are dropped.
std::vector<std::string> WithDependents(std::string_view compose,
                                        const std::vector<std::string>& names);
// The same over services already read.
std::vector<std::string> WithDependents(const std::vector<Service>& services,
                                        const std::vector<std::string>& names);

}  // namespace quorl::compose
