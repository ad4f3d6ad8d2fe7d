/*
 * Reads catalog.json text into nlohmann JSON and typed records under one rule. A missing or null
 * member keeps its empty value, while a member of the wrong JSON type fails the whole read.
 * parseCatalog yields the top object and appObjects walks its "apps" list. The member helpers fill
 * strings, flags and string lists. parseTyped chains these with entryOf and variantOf into a
 * TypedCatalog. Results come back as bool or optional, because parsing uses the non-throwing mode.
 */
#include "catalog/catalog_json.h"

namespace quorl::catalog::internal {

namespace {

// A static object, so the pointers the const appObjects hands out for null apps stay valid after
// the call.
const Json kEmptyObject = Json::object();

// A null variant reads as an all-empty Variant; any other non-object fails.
bool variantOf(const Json& j, Variant& v) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  return textMember(j, "id", v.id) && textMember(j, "label", v.label) &&
         boolMember(j, "default", v.isDefault) && textMember(j, "image", v.image) &&
         textMember(j, "version", v.version) && textListMember(j, "aliases", v.aliases);
}

bool entryOf(const Json& j, Entry& e) {
  if (!textMember(j, "id", e.id) || !textMember(j, "name", e.name) ||
      !textMember(j, "class", e.appClass) || !textMember(j, "image", e.image) ||
      !textMember(j, "version", e.version) || !textListMember(j, "os", e.os)) {
    return false;
  }
  auto it = j.find("variants");
  // Absent or null variants leave the list empty. [null,{"id":"x"}] gives two variants, the first
  // one empty.
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& jv : *it) {
    Variant v;
    if (!variantOf(jv, v)) return false;
    e.variants.push_back(std::move(v));
  }
  return true;
}

}  // namespace

std::optional<Json> parseCatalog(std::string_view text) {
  // The null callback and false select the non-throwing mode; bad text yields a discarded value
  // instead of an exception.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  // The text "null" reads as an empty object, meaning a catalog with no apps.
  if (j.is_null()) return Json::object();
  if (!j.is_object()) return std::nullopt;
  return j;
}

bool textMember(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool boolMember(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Null elements become empty strings, so ["a",null] gives {"a",""}. Any other element type fails,
// which can leave out partly filled.
bool textListMember(const Json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (v.is_null()) {
      out.emplace_back();
    } else if (v.is_string()) {
      out.push_back(v.get<std::string>());
    } else {
      return false;
    }
  }
  return true;
}

// Fails on a non-object element, so {"apps":[1]} cannot be read.
bool appObjects(const Json& top, std::vector<const Json*>& out) {
  auto it = top.find("apps");
  if (it == top.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  out.reserve(it->size());
  for (const auto& app : *it) {
    if (app.is_null()) {
      out.push_back(&kEmptyObject);
    } else if (app.is_object()) {
      out.push_back(&app);
    } else {
      return false;
    }
  }
  return true;
}

bool appObjects(Json& top, std::vector<Json*>& out) {
  auto it = top.find("apps");
  if (it == top.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  out.reserve(it->size());
  for (auto& app : *it) {
    // Replaces nulls in place so every pointer refers into top itself.
    if (app.is_null()) app = Json::object();
    if (!app.is_object()) return false;
    out.push_back(&app);
  }
  return true;
}

std::optional<TypedCatalog> parseTyped(std::string_view text) {
  auto top = parseCatalog(text);
  if (!top) return std::nullopt;
  TypedCatalog c;
  std::vector<const Json*> apps;
  // The top-level "os" list is kept beside the entries; lookupEntry falls back to it when an
  // entry's own list is empty.
  if (!textListMember(*top, "os", c.os) || !appObjects(*top, apps)) return std::nullopt;
  c.apps.reserve(apps.size());
  for (const Json* app : apps) {
    Entry e;
    if (!entryOf(*app, e)) return std::nullopt;
    c.apps.push_back(std::move(e));
  }
  return c;
}

}  // namespace quorl::catalog::internal
