/*
 * Derives a container's stack project, compose service and display name from its labels and names,
 * and applies service filters. Every function is a pure lookup over its arguments.
 */
#include "engine/podman/labels.h"

#include <algorithm>

#include "base/text.h"

namespace quorl::podman {

std::string projectOf(std::string_view stackName) { return ToLower(stackName); }

std::string serviceOf(const std::map<std::string, std::string>& labels) {
  auto it = labels.find(kServiceLabel);
  // An empty podman service label falls through to the docker one, so only a non-empty podman
  // value wins.
  if (it != labels.end() && !it->second.empty()) return it->second;
  it = labels.find(kDockerServiceLabel);
  return it != labels.end() ? it->second : "";
}

std::string containerName(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  // Exactly one leading slash is cut, so "//odd" becomes "/odd".
  return std::string(TrimPrefix(names.front(), "/"));
}

bool keptByServices(std::string_view service, const std::vector<std::string>& services) {
  return services.empty() || std::find(services.begin(), services.end(), service) != services.end();
}

}  // namespace quorl::podman
