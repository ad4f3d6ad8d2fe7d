/*
 * Decodes libpod's container listing JSON into LibpodContainer records, and fetches listings and
 * inspections through a Backend's HTTP client. Each list request sends GET containers/json with
 * all=true, plus a project-label filter for one stack. It then requires status 200 and passes the
 * body to decodeList, which builds each record with containerFrom; containerFrom expands the Ports
 * array through portsFrom. Every field goes through member, so an absent or null key keeps the
 * default. A value of the wrong type throws a json exception, which decodeList and decodePorts
 * turn into a failed Result.
 */
#include "engine/podman/containers.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "engine/podman/backend.h"
#include "engine/podman/labels.h"

namespace quorl::podman {
namespace {

using nlohmann::json;

// A member read with its expected type; absent and null give the default.
template <typename T>
T member(const json& j, const char* key, T def = {}) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return def;
  // get<T> throws a json exception when the value has another type, such as a number where a
  // string is wanted; the callers' try blocks turn that into a Fail.
  return it->get<T>();
}

std::vector<LibpodPort> portsFrom(const json& arr) {
  std::vector<LibpodPort> out;
  if (arr.is_null()) return out;
  for (const auto& p : arr) {
    auto host = member<std::int64_t>(p, "host_port");
    auto ctr = member<std::int64_t>(p, "container_port");
    auto proto = member<std::string>(p, "protocol");
    auto n = member<std::int64_t>(p, "range");
    // A missing, zero or negative range counts as one port. Example: host 8080, container 80,
    // range 3 gives 8080/80, 8081/81 and 8082/82.
    if (n <= 0) n = 1;
    for (std::int64_t i = 0; i < n; ++i) {
      // Only a published host port (1 or more) counts up with the container port. Host 0,
      // container 53, range 2 gives 0/53 and 0/54.
      out.push_back({host >= 1 ? host + i : host, ctr + i, proto});
    }
  }
  return out;
}

LibpodContainer containerFrom(const json& j) {
  LibpodContainer c;
  c.id = member<std::string>(j, "Id");
  c.names = member<std::vector<std::string>>(j, "Names");
  c.image = member<std::string>(j, "Image");
  c.state = member<std::string>(j, "State");
  c.networks = member<std::vector<std::string>>(j, "Networks");
  c.labels = member<std::map<std::string, std::string>>(j, "Labels");
  // Created may be RFC 3339 text or Unix seconds. Any other type, or text that does not parse,
  // leaves created at its zero default instead of failing the decode.
  auto created = j.find("Created");
  if (created != j.end() && created->is_string()) {
    if (auto t = ParseRFC3339(created->get<std::string>())) c.created = *t;
  } else if (created != j.end() && created->is_number()) {
    c.created = Clock::SysTime(std::chrono::seconds(created->get<std::int64_t>()));
  }
  c.startedAt = member<std::int64_t>(j, "StartedAt");
  c.restarts = member<std::int64_t>(j, "Restarts");
  c.exited = member<bool>(j, "Exited");
  c.exitCode = member<std::int64_t>(j, "ExitCode");
  c.status = member<std::string>(j, "Status");
  if (auto p = j.find("Ports"); p != j.end()) c.ports = portsFrom(*p);
  if (auto e = j.find("ExposedPorts"); e != j.end() && !e->is_null()) {
    for (const auto& [port, protos] : e->items()) {
      // The key is the container port as text. A null protocol list still records the port, with
      // no protocols.
      c.exposedPorts[port] =
          protos.is_null() ? std::vector<std::string>{} : protos.get<std::vector<std::string>>();
    }
  }
  return c;
}

Result<std::vector<LibpodContainer>> decodeList(std::string_view body) {
  try {
    auto doc = json::parse(body);
    // Only a top-level array is accepted, and one non-object element fails the whole listing
    // rather than being skipped.
    if (!doc.is_array()) return Fail("want a list of containers");
    std::vector<LibpodContainer> out;
    for (const auto& j : doc) {
      if (!j.is_object()) return Fail("want a container object");
      out.push_back(containerFrom(j));
    }
    return out;
  } catch (const json::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace

Result<std::vector<LibpodPort>> decodePorts(std::string_view text) {
  try {
    auto doc = json::parse(text);
    if (!doc.is_array() && !doc.is_null()) return Fail("want a list of ports");
    return portsFrom(doc);
  } catch (const json::exception& e) {
    return Fail(e.what());
  }
}

Result<std::vector<LibpodContainer>> decodeContainers(std::string_view body) {
  return decodeList(body);
}

Result<std::vector<LibpodContainer>> listStackContainers(const Backend& b, const ContextPtr& ctx,
                                                         std::string_view stackName) {
  // The filters value is JSON of the form {"label":["<project label>=<value>"]}, where projectOf
  // gives the value the label must equal.
  json filter = {{"label", json::array({std::string(kProjectLabel) + "=" + projectOf(stackName)})}};
  http::Query q;
  q.Set("all", "true");
  q.Set("filters", filter.dump());
  auto resp = b.http().Do(ctx, "GET", "containers/json", q);
  // Transport errors come back unprefixed here, while listAllContainers wraps them.
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) {
    return Failf("libpod containers/json: unexpected status {}", statusLine(resp->status));
  }
  auto list = decodeList(resp->body);
  if (!list) return WrapFail("decode libpod response", list.error());
  return list;
}

Result<std::vector<LibpodContainer>> listAllContainers(const Backend& b, const ContextPtr& ctx) {
  http::Query q;
  q.Set("all", "true");
  auto resp = b.http().Do(ctx, "GET", "containers/json", q);
  if (!resp) return WrapFail("libpod containers/json", resp.error());
  if (resp->status != 200) {
    return Failf("libpod containers/json: unexpected status {}", statusLine(resp->status));
  }
  auto list = decodeList(resp->body);
  if (!list) return WrapFail("decode containers", list.error());
  return list;
}

Result<json> inspectContainer(const Backend& b, const ContextPtr& ctx, const std::string& id) {
  auto resp = b.http().Do(ctx, "GET", "containers/" + http::PathEscape(id) + "/json");
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) {
    // A 404 is tagged kNotFound so callers can tell a missing container from other failures; every
    // other non-200 status carries no kind.
    return Failf(resp->status == 404 ? ErrorKind::kNotFound : ErrorKind::kNone, "inspect {}: {}",
                 id, statusLine(resp->status));
  }
  try {
    return json::parse(resp->body);
  } catch (const json::exception& e) {
    return Fail(e.what());
  }
}

std::string serviceOf(const LibpodContainer& c) { return serviceOf(c.labels); }
std::string nameOf(const LibpodContainer& c) { return containerName(c.names); }

std::vector<LibpodContainer> filterByServices(const std::vector<LibpodContainer>& cs,
                                              const std::vector<std::string>& services) {
  std::vector<LibpodContainer> out;
  for (const auto& c : cs) {
    if (keptByServices(serviceOf(c), services)) out.push_back(c);
  }
  return out;
}

std::vector<std::string> namesOf(const std::vector<LibpodContainer>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) {
    auto n = nameOf(c);
    // Containers whose name comes out empty are skipped, so the result can be shorter than cs.
    if (!n.empty()) out.push_back(n);
  }
  return out;
}

}  // namespace quorl::podman
