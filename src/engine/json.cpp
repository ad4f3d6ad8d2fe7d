/*
 * Converts engine records to JSON and reads three request specs back. Each record has one writer
 * template, instantiated by a macro for both nlohmann::json and ordered_json, so either kind gets
 * the same members in the same order. Writers start from an empty object and either always write a
 * member or, through omitEmpty, leave it out when it is empty, false or zero. The readers reset
 * their target, refuse non-objects, and copy only members that are present and not null, so absent
 * members keep their defaults.
 */
#include "engine/json.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace quorl::engine {
namespace {

// Writers that leave a member out when its value is empty ("omitted when
// empty"), and one that always writes it.
template <class J, class T>
void always(J& j, const char* key, const T& v) {
  // Written whatever the value, so false, 0 and "" still appear.
  j[key] = v;
}
template <class J>
void omitEmpty(J& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
template <class J>
void omitEmpty(J& j, const char* key, bool v) {
  // false counts as empty: a bool member appears only when true.
  if (v) j[key] = v;
}
template <class J>
void omitEmpty(J& j, const char* key, std::int64_t v) {
  // Zero counts as empty, so a member holding 0 is absent from the output.
  if (v != 0) j[key] = v;
}
template <class J, class T>
void omitEmpty(J& j, const char* key, const std::vector<T>& v) {
  // Elements convert through their own to_json overloads, such as those the macro below defines.
  if (!v.empty()) j[key] = v;
}
template <class J>
void omitEmpty(J& j, const char* key, const std::map<std::string, std::string>& v) {
  if (!v.empty()) j[key] = v;
}

template <class J>
void capabilities(J& j, const Capabilities& v) {
  // Starting from an empty object makes a record with every member omitted come out as {} rather
  // than null.
  j = J::object();
  always(j, "remoteVolumes", v.remoteVolumes);
  always(j, "networkRemove", v.networkRemove);
  omitEmpty(j, "networkNote", v.networkNote);
  always(j, "updateServices", v.updateServices);
  always(j, "updateDependents", v.updateDependents);
  always(j, "pinServices", v.pinServices);
  always(j, "keepsAddresses", v.keepsAddresses);
  // These three appear only when set, unlike the flags above, so a reader must take absence as
  // empty or false.
  omitEmpty(j, "restartPolicies", v.restartPolicies);
  omitEmpty(j, "restartOnExit", v.restartOnExit);
  omitEmpty(j, "directorBundles", v.directorBundles);
}

template <class J>
void port(J& j, const Port& v) {
  j = J::object();
  always(j, "hostPort", v.hostPort);
  always(j, "containerPort", v.containerPort);
  omitEmpty(j, "protocol", v.protocol);
}

template <class J>
void containerStatus(J& j, const ContainerStatus& v) {
  j = J::object();
  always(j, "name", v.name);
  omitEmpty(j, "id", v.id);
  omitEmpty(j, "service", v.service);
  always(j, "state", v.state);
  omitEmpty(j, "ports", v.ports);
  omitEmpty(j, "exposed", v.exposed);
  omitEmpty(j, "restarts", v.restarts);
  omitEmpty(j, "exitCode", v.exitCode);
  omitEmpty(j, "detail", v.detail);
  omitEmpty(j, "addresses", v.addresses);
  omitEmpty(j, "macs", v.macs);
  omitEmpty(j, "address", v.address);
}

template <class J>
void stackStatus(J& j, const StackStatus& v) {
  j = J::object();
  always(j, "state", v.state);
  // An unset container list writes null, while a set but empty one writes [], so the two states
  // stay distinct.
  if (v.containers) {
    J list = J::array();
    // Each ContainerStatus converts through containerStatus via its to_json overload.
    for (const auto& c : *v.containers) list.push_back(c);
    j["containers"] = std::move(list);
  } else {
    j["containers"] = nullptr;
  }
  // A default-constructed time means never stale and leaves staleSince out; any other time is
  // written as RFC 3339 text.
  if (v.staleSince != Clock::SysTime{}) j["staleSince"] = FormatRFC3339(v.staleSince);
}

template <class J>
void network(J& j, const Network& v) {
  j = J::object();
  always(j, "name", v.name);
  always(j, "driver", v.driver);
  omitEmpty(j, "subnet", v.subnet);
  omitEmpty(j, "gateway", v.gateway);
  omitEmpty(j, "usedBy", v.usedBy);
  // The JSON keys "private" and "static" differ from the field names isPrivate and isStatic.
  omitEmpty(j, "private", v.isPrivate);
  omitEmpty(j, "ownedBy", v.ownedBy);
  omitEmpty(j, "leftover", v.leftover);
  omitEmpty(j, "wireWarning", v.wireWarning);
  omitEmpty(j, "problem", v.problem);
  omitEmpty(j, "engines", v.engines);
  omitEmpty(j, "subnet6", v.subnet6);
  omitEmpty(j, "gateway6", v.gateway6);
  omitEmpty(j, "addressSource", v.addressSource);
  omitEmpty(j, "static", v.isStatic);
  omitEmpty(j, "bridge", v.bridge);
}

template <class J>
void networkSpec(J& j, const NetworkSpec& v) {
  j = J::object();
  always(j, "name", v.name);
  always(j, "kind", v.kind);
  omitEmpty(j, "parent", v.parent);
  omitEmpty(j, "addressSource", v.addressSource);
  omitEmpty(j, "subnet6", v.subnet6);
  omitEmpty(j, "gateway6", v.gateway6);
  // The key "for" maps to forEngine; from_json reads the same key back.
  omitEmpty(j, "for", v.forEngine);
  // subnet is always written in a spec, even when empty, while gateway is dropped when empty.
  always(j, "subnet", v.subnet);
  omitEmpty(j, "gateway", v.gateway);
  omitEmpty(j, "mtu", v.mtu);
  omitEmpty(j, "rangeStart", v.rangeStart);
  omitEmpty(j, "rangeEnd", v.rangeEnd);
  omitEmpty(j, "description", v.description);
}

template <class J>
void parentSetup(J& j, const ParentSetup& v) {
  j = J::object();
  always(j, "id", v.id);
  always(j, "label", v.label);
  always(j, "snippet", v.snippet);
  omitEmpty(j, "note", v.note);
  omitEmpty(j, "inputs", v.inputs);
  omitEmpty(j, "interface", v.interface);
  omitEmpty(j, "vlan", v.vlan);
}

template <class J>
void parentInterface(J& j, const ParentInterface& v) {
  j = J::object();
  always(j, "name", v.name);
  omitEmpty(j, "detail", v.detail);
  omitEmpty(j, "uplink", v.uplink);
}

template <class J>
void networkKind(J& j, const NetworkKind& v) {
  j = J::object();
  always(j, "id", v.id);
  omitEmpty(j, "engine", v.engine);
  always(j, "label", v.label);
  omitEmpty(j, "help", v.help);
  omitEmpty(j, "parentLabel", v.parentLabel);
  omitEmpty(j, "parentSetups", v.parentSetups);
  omitEmpty(j, "parentInterfaces", v.parentInterfaces);
  omitEmpty(j, "engines", v.engines);
  omitEmpty(j, "shared", v.shared);
  omitEmpty(j, "needsGateway", v.needsGateway);
  omitEmpty(j, "addressNote", v.addressNote);
  omitEmpty(j, "supportsDhcp", v.supportsDhcp);
  omitEmpty(j, "noStatic", v.noStatic);
  omitEmpty(j, "supportsMtu", v.supportsMtu);
  omitEmpty(j, "supportsRange", v.supportsRange);
  omitEmpty(j, "supportsDescription", v.supportsDescription);
}

template <class J>
void networkParent(J& j, const NetworkParent& v) {
  j = J::object();
  always(j, "name", v.name);
  omitEmpty(j, "inUse", v.inUse);
  omitEmpty(j, "subnet", v.subnet);
  omitEmpty(j, "gateway", v.gateway);
  omitEmpty(j, "hostIp", v.hostIp);
}

template <class J>
void segment(J& j, const Segment& v) {
  j = J::object();
  always(j, "subnet", v.subnet);
  omitEmpty(j, "gateway", v.gateway);
}

template <class J>
void volume(J& j, const Volume& v) {
  j = J::object();
  always(j, "name", v.name);
  always(j, "driver", v.driver);
  omitEmpty(j, "kind", v.kind);
  omitEmpty(j, "anonymous", v.anonymous);
  always(j, "mountpoint", v.mountpoint);
  omitEmpty(j, "options", v.options);
  omitEmpty(j, "createdAt", v.createdAt);
}

template <class J>
void volumeSpec(J& j, const VolumeSpec& v) {
  j = J::object();
  always(j, "name", v.name);
  omitEmpty(j, "kind", v.kind);
  omitEmpty(j, "server", v.server);
  omitEmpty(j, "path", v.path);
  omitEmpty(j, "user", v.user);
  omitEmpty(j, "password", v.password);
  omitEmpty(j, "readOnly", v.readOnly);
  omitEmpty(j, "driver", v.driver);
  omitEmpty(j, "options", v.options);
}

template <class J>
void diskRow(J& j, const DiskRow& v) {
  j = J::object();
  always(j, "type", v.type);
  always(j, "total", v.total);
  always(j, "active", v.active);
  always(j, "size", v.size);
  always(j, "reclaimable", v.reclaimable);
  always(j, "rawReclaimable", v.rawReclaimable);
  omitEmpty(j, "note", v.note);
}

template <class J>
void pruneOptions(J& j, const PruneOptions& v) {
  j = J::object();
  always(j, "containers", v.containers);
  always(j, "images", v.images);
  always(j, "allImages", v.allImages);
  always(j, "volumes", v.volumes);
  always(j, "networks", v.networks);
  always(j, "build", v.build);
}

template <class J>
void pruneReport(J& j, const PruneReport& v) {
  j = J::object();
  always(j, "reclaimed", v.reclaimed);
  always(j, "output", v.output);
}

template <class J>
void unmanaged(J& j, const Unmanaged& v) {
  j = J::object();
  always(j, "id", v.id);
  always(j, "name", v.name);
  always(j, "image", v.image);
  always(j, "state", v.state);
  omitEmpty(j, "project", v.project);
  omitEmpty(j, "composeFiles", v.composeFiles);
  omitEmpty(j, "workDir", v.workDir);
  omitEmpty(j, "services", v.services);
  omitEmpty(j, "unit", v.unit);
}

// Reads a member when present and not null; a member of the wrong type throws.
template <class T>
void take(const nlohmann::json& j, const char* key, T& out) {
  // Null counts as absent, so {"mtu": null} leaves the default in place.
  auto it = j.find(key);
  // get_to converts into out's own type, and a mismatch throws nlohmann's type_error out of
  // from_json.
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

// Defines two to_json overloads per record, which nlohmann finds by argument-dependent lookup in
// quorl::engine.
#define QUORL_ENGINE_TO_JSON_IMPL(T, fn)                                   \
  void to_json(nlohmann::json& j, const T& v) { fn(j, v); }                \
  void to_json(nlohmann::ordered_json& j, const T& v) { fn(j, v); }

QUORL_ENGINE_TO_JSON_IMPL(Capabilities, capabilities)
QUORL_ENGINE_TO_JSON_IMPL(Port, port)
QUORL_ENGINE_TO_JSON_IMPL(ContainerStatus, containerStatus)
QUORL_ENGINE_TO_JSON_IMPL(StackStatus, stackStatus)
QUORL_ENGINE_TO_JSON_IMPL(Network, network)
QUORL_ENGINE_TO_JSON_IMPL(NetworkSpec, networkSpec)
QUORL_ENGINE_TO_JSON_IMPL(ParentSetup, parentSetup)
QUORL_ENGINE_TO_JSON_IMPL(ParentInterface, parentInterface)
QUORL_ENGINE_TO_JSON_IMPL(NetworkKind, networkKind)
QUORL_ENGINE_TO_JSON_IMPL(NetworkParent, networkParent)
QUORL_ENGINE_TO_JSON_IMPL(Segment, segment)
QUORL_ENGINE_TO_JSON_IMPL(Volume, volume)
QUORL_ENGINE_TO_JSON_IMPL(VolumeSpec, volumeSpec)
QUORL_ENGINE_TO_JSON_IMPL(DiskRow, diskRow)
QUORL_ENGINE_TO_JSON_IMPL(PruneOptions, pruneOptions)
QUORL_ENGINE_TO_JSON_IMPL(PruneReport, pruneReport)
QUORL_ENGINE_TO_JSON_IMPL(Unmanaged, unmanaged)

#undef QUORL_ENGINE_TO_JSON_IMPL

void from_json(const nlohmann::json& j, NetworkSpec& v) {
  // Resetting first makes members missing from j fall back to the NetworkSpec defaults instead of
  // keeping earlier values of v.
  v = NetworkSpec{};
  // A non-object such as an array, string or null is refused with a type_error, the same exception
  // kind a mistyped member raises through take.
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "network spec must be an object", &j);
  take(j, "name", v.name);
  take(j, "kind", v.kind);
  take(j, "parent", v.parent);
  take(j, "addressSource", v.addressSource);
  take(j, "subnet6", v.subnet6);
  take(j, "gateway6", v.gateway6);
  take(j, "for", v.forEngine);
  take(j, "subnet", v.subnet);
  take(j, "gateway", v.gateway);
  take(j, "mtu", v.mtu);
  take(j, "rangeStart", v.rangeStart);
  take(j, "rangeEnd", v.rangeEnd);
  take(j, "description", v.description);
}

void from_json(const nlohmann::json& j, VolumeSpec& v) {
  // Same reset as NetworkSpec: only the members present in j replace the defaults.
  v = VolumeSpec{};
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "volume spec must be an object", &j);
  take(j, "name", v.name);
  take(j, "kind", v.kind);
  take(j, "server", v.server);
  take(j, "path", v.path);
  take(j, "user", v.user);
  take(j, "password", v.password);
  take(j, "readOnly", v.readOnly);
  take(j, "driver", v.driver);
  take(j, "options", v.options);
}

void from_json(const nlohmann::json& j, PruneOptions& v) {
  // Every prune flag starts at its default, so a request naming only "images" changes only that
  // flag.
  v = PruneOptions{};
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "prune options must be an object", &j);
  take(j, "containers", v.containers);
  take(j, "images", v.images);
  take(j, "allImages", v.allImages);
  take(j, "volumes", v.volumes);
  take(j, "networks", v.networks);
  take(j, "build", v.build);
}

}  // namespace quorl::engine
