// The containers podman lists: the record read from the libpod container
// listing (published port ranges expanded), the listing of one stack's
// containers that every podman operation starts from, and the filters over
// it. Plain values and free functions over a Backend; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quorl::podman {

class Backend;

// One published port of a container; hostPort 0 when not published.
struct LibpodPort {
  std::int64_t hostPort = 0;
  std::int64_t containerPort = 0;
  std::string protocol;  // may be empty
};

// One element of podman's container listing.
struct LibpodContainer {
  std::string id;
  std::vector<std::string> names;
  std::string image;
  std::string state;  // "running", "created", "exited", ...
  std::vector<std::string> networks;
  std::map<std::string, std::string> labels;
  Clock::SysTime created{};
  std::int64_t startedAt = 0;  // Unix seconds; 0 or less when unknown
  std::int64_t restarts = 0;
  bool exited = false;
  std::int64_t exitCode = 0;
  std::string status;  // "unhealthy" (any case) when its health check fails
  std::vector<LibpodPort> ports;
  // Container port number (decimal text) -> its protocols.
  std::map<std::string, std::vector<std::string>> exposedPorts;
};

// Decodes a libpod "Ports" array: each element gives `range` consecutive
// ports (1 when the range is 0 or less); host ports above 0 count up with the
// container port, a host port of 0 stays 0.
Result<std::vector<LibpodPort>> decodePorts(std::string_view json);

// Decodes a libpod container listing; fails on a body that is not a list of
// containers (members of the wrong type included).
Result<std::vector<LibpodContainer>> decodeContainers(std::string_view json);

// Every container of the stack (running or not): those whose project label
// equals the stack name in lower case, in podman's order. Errors: the
// transport's as it is, "libpod containers/json: unexpected status <status>",
// "decode libpod response: <cause>".
Result<std::vector<LibpodContainer>> listStackContainers(const Backend& b, const ContextPtr& ctx,
                                                         std::string_view stackName);

// Every container podman has (stopped ones too): GET containers/json?all=true.
// Errors: the transport's wrapped as "libpod containers/json: <cause>", the
// unexpected status, "decode containers: <cause>".
Result<std::vector<LibpodContainer>> listAllContainers(const Backend& b, const ContextPtr& ctx);

// podman's inspection of one container (GET containers/<id>/json). Errors:
// the transport's as it is, "inspect <id>: <status>" (kNotFound for a
// container podman does not have), the JSON parser's.
Result<nlohmann::json> inspectContainer(const Backend& b, const ContextPtr& ctx,
                                        const std::string& id);

// The compose service of a listed container.
std::string serviceOf(const LibpodContainer& c);
// The listed container's name (first name, one leading "/" removed).
std::string nameOf(const LibpodContainer& c);

// The containers whose service is one of services (all when empty).
std::vector<LibpodContainer> filterByServices(const std::vector<LibpodContainer>& cs,
                                              const std::vector<std::string>& services);

// The names of the containers that have one, in order.
std::vector<std::string> namesOf(const std::vector<LibpodContainer>& cs);

}  // namespace quorl::podman
