/*
 * Converts catalog sources to and from ordered JSON, and writes variants and app entries as
 * ordered JSON, so members appear in the order they are set. Reading a source accepts partial
 * objects, while writing drops default-valued optional members.
 */
#include "catalog/source.h"

#include <nlohmann/json.hpp>

namespace quorl::catalog {

nlohmann::ordered_json SourceToJson(const Source& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["url"] = s.url;
  // disabled is written only when true; reading it back without the key leaves the default.
  if (s.disabled) j["disabled"] = true;
  return j;
}

Result<Source> SourceFromJson(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return Fail("catalog source is not an object", ErrorKind::kInvalid);
  Source s;
  try {
    // A missing or null member keeps the Source default; a member of the wrong type throws from
    // get and becomes a kInvalid failure carrying the library's message.
    if (auto it = j.find("id"); it != j.end() && !it->is_null()) s.id = it->get<std::string>();
    if (auto it = j.find("name"); it != j.end() && !it->is_null()) s.name = it->get<std::string>();
    if (auto it = j.find("url"); it != j.end() && !it->is_null()) s.url = it->get<std::string>();
    if (auto it = j.find("disabled"); it != j.end() && !it->is_null()) s.disabled = it->get<bool>();
  } catch (const nlohmann::json::exception& e) {
    return Failf(ErrorKind::kInvalid, "catalog source: {}", e.what());
  }
  return s;
}

nlohmann::ordered_json VariantToJson(const Variant& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = v.id;
  j["label"] = v.label;
  if (v.isDefault) j["default"] = true;
  if (!v.image.empty()) j["image"] = v.image;
  if (!v.version.empty()) j["version"] = v.version;
  if (!v.aliases.empty()) j["aliases"] = v.aliases;
  return j;
}

// Unlike VariantToJson, every member is written even when empty, and variants is an empty array
// when there are none.
nlohmann::ordered_json EntryToJson(const Entry& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = e.id;
  j["name"] = e.name;
  j["class"] = e.appClass;
  j["image"] = e.image;
  j["version"] = e.version;
  j["variants"] = nlohmann::ordered_json::array();
  for (const auto& v : e.variants) j["variants"].push_back(VariantToJson(v));
  j["os"] = e.os;
  return j;
}

}  // namespace quorl::catalog
