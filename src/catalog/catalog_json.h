// Readers of catalog.json for the catalog module's own files (not for other
// modules). A typed reader is strict as the cache's contract says: a member of
// another JSON type than the record expects makes the whole file unparsable
// for that reader, and null counts as the empty value. Pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "catalog/source.h"

namespace quorl::catalog::internal {

using Json = nlohmann::json;

// The file's text parsed as a top-level object (null reads as an empty
// object); nullopt when it is not JSON or not an object.
std::optional<Json> parseCatalog(std::string_view text);

// Typed members: absent or null leave out at its empty value and answer true;
// a member of another type answers false.
bool textMember(const Json& obj, const char* key, std::string& out);
bool boolMember(const Json& obj, const char* key, bool& out);
bool textListMember(const Json& obj, const char* key, std::vector<std::string>& out);

// The "apps" member as a list of objects: absent or null give none, a null
// element reads as an empty object. False when it is anything else.
bool appObjects(const Json& top, std::vector<const Json*>& out);
// The same over a catalog the caller may take apart: null elements become
// empty objects in place.
bool appObjects(Json& top, std::vector<Json*>& out);

// The whole file for the entry lookups: "os" and every app as an Entry.
struct TypedCatalog {
  std::vector<std::string> os;
  std::vector<Entry> apps;
};
std::optional<TypedCatalog> parseTyped(std::string_view text);

}  // namespace quorl::catalog::internal
