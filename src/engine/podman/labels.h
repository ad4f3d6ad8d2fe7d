// How a podman container is tied to a stack and a service: the compose labels
// podman-compose puts on it, and its name. Pure functions; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::podman {

inline constexpr char kProjectLabel[] = "io.podman.compose.project";
inline constexpr char kServiceLabel[] = "io.podman.compose.service";
inline constexpr char kDockerServiceLabel[] = "com.docker.compose.service";

// The project label value of a stack's containers: its name in lower case.
std::string projectOf(std::string_view stackName);

// The container's compose service: the podman label, else the docker one
// when the first is empty or missing; "" when both are.
std::string serviceOf(const std::map<std::string, std::string>& labels);

// The container's name: its first name without one leading "/"; "" for a
// container without names (skipped wherever names are collected).
std::string containerName(const std::vector<std::string>& names);

// Whether a container of that service is kept by a service filter: an empty
// filter keeps all, else only exact matches.
bool keptByServices(std::string_view service, const std::vector<std::string>& services);

}  // namespace quorl::podman
