/*
 * Decodes the editor's JSON bodies into request structs. decode parses the body, requires an
 * object and hands it to a per-request fill. The fill copies each known member through take, which
 * finds the member with member and converts it with nlohmann's get. A parse error, a non-object
 * body, a wrong-typed member and a fill that returns false all come back as kInvalid, which the
 * fuzz check requires of the save decoder.
 */
#include "editor/requests.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace quorl::editor {

namespace {

// The member named key in any letter case; null when absent or null.
const nlohmann::json* member(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* found = nullptr;
  // The exact name is tried first, so a body with both "op" and "Op" uses "op". Otherwise the
  // first case-insensitive match in the object's key order wins.
  if (auto it = j.find(std::string(key)); it != j.end()) {
    found = &*it;
  } else {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (EqualFold(it.key(), key)) {
        found = &*it;
        break;
      }
    }
  }
  // A present null is reported as absent, so the field keeps its default.
  return found != nullptr && !found->is_null() ? found : nullptr;
}

// Fills out from the member when present; a member of another type throws.
template <typename T>
bool take(const nlohmann::json& j, std::string_view key, T& out) {
  const nlohmann::json* m = member(j, key);
  if (m == nullptr) return false;
  // get throws a json exception on a mismatch, such as "readOnly":"yes" for a bool, and decode
  // turns that into the failure.
  out = m->get<T>();
  return true;
}

// Parses the body as an object and hands it to fill; a body that is not an
// object, a member of another type (thrown by get) or fill's false fails.
template <typename T, typename Fill>
Result<T> decode(std::string_view body, Fill fill) {
  try {
    nlohmann::json j = nlohmann::json::parse(body);
    // A valid array or scalar body is refused here rather than filled.
    if (!j.is_object()) return Fail("not a JSON object", ErrorKind::kInvalid);
    T out;
    if (!fill(j, out)) return Fail("a member has the wrong type", ErrorKind::kInvalid);
    return out;
  } catch (const nlohmann::json::exception& e) {
    // Parse and type errors answer nlohmann's own message.
    return Fail(e.what(), ErrorKind::kInvalid);
  }
}

}  // namespace

Result<SaveRequest> DecodeSaveRequest(std::string_view body) {
  return decode<SaveRequest>(body, [](const nlohmann::json& j, SaveRequest& r) {
    // take's result is ignored: a missing member leaves the field at its default.
    take(j, "compose", r.compose);
    take(j, "env", r.env);
    take(j, "baseHash", r.baseHash);
    take(j, "director", r.director);
    take(j, "makejail", r.makejail);
    take(j, "engine", r.engine);
    take(j, "displayName", r.displayName);
    take(j, "network", r.network);
    take(j, "ip", r.ip);
    take(j, "mac", r.mac);
    // Read by hand so that a non-array value, or an element that is not an object, fails with the
    // fill's message. A present empty array still sets an empty list, which the save treats as
    // detaching every service.
    if (const nlohmann::json* n = member(j, "networks")) {
      if (!n->is_array()) return false;
      std::vector<compose::Attachment> list;
      for (const auto& a : *n) {
        if (!a.is_object()) return false;
        // If this conversion throws a json exception, decode catches it and the whole body fails.
        list.push_back(a.get<compose::Attachment>());
      }
      r.networks = std::move(list);
    }
    take(j, "networkModes", r.networkModes);
    take(j, "volume", r.volume);
    take(j, "volumePath", r.volumePath);
    take(j, "volumeRO", r.volumeRO);
    return true;
  });
}

Result<MountsRequest> DecodeMountsRequest(std::string_view body) {
  return decode<MountsRequest>(body, [](const nlohmann::json& j, MountsRequest& r) {
    take(j, "compose", r.compose);
    take(j, "env", r.env);
    take(j, "director", r.director);
    take(j, "name", r.name);
    take(j, "op", r.op);
    take(j, "service", r.service);
    take(j, "kind", r.kind);
    take(j, "source", r.source);
    take(j, "dest", r.dest);
    // Must be a JSON bool; a string or number throws in get.
    take(j, "readOnly", r.readOnly);
    take(j, "options", r.options);
    return true;
  });
}

Result<PassEnvRequest> DecodePassEnvRequest(std::string_view body) {
  return decode<PassEnvRequest>(body, [](const nlohmann::json& j, PassEnvRequest& r) {
    take(j, "compose", r.compose);
    take(j, "env", r.env);
    take(j, "service", r.service);
    take(j, "names", r.names);
    return true;
  });
}

}  // namespace quorl::editor
