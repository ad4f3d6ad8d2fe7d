// catalog::Source: one configured catalog source (an endpoint serving
// "catalog.json"). Plain value type, copied freely between threads. The same
// record is kept in settings.json under "catalogs".
// catalog::Entry and catalog::Variant: one app of a catalog.json as a typed
// record, as the install plan reads it.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorl::catalog {

struct Source {
  std::string id;
  std::string name;
  std::string url;
  bool disabled = false;

  bool operator==(const Source&) const = default;
};

// One image variant of an app.
struct Variant {
  std::string id;  // the image tag of the variant
  std::string label;
  bool isDefault = false;  // the catalog's preferred variant
  std::string image;       // another repository for this variant, or ""
  std::string version;
  std::vector<std::string> aliases;  // other tags that mean this variant

  bool operator==(const Variant&) const = default;
};

// One app of a catalog.json.
struct Entry {
  std::string id;
  std::string name;
  std::string appClass;  // "class"
  std::string image;     // the image repository
  std::string version;
  std::vector<Variant> variants;
  std::vector<std::string> os;

  bool operator==(const Entry&) const = default;
};

// JSON form: {"id","name","url"} and "disabled" only when true.
nlohmann::ordered_json SourceToJson(const Source& s);
// Reads the JSON form; fails (kInvalid) on a value that is not an object or a
// member of the wrong type. Missing members stay empty.
Result<Source> SourceFromJson(const nlohmann::ordered_json& j);

// JSON forms: every member of an Entry is written; a Variant leaves out
// "default", "image", "version" and "aliases" when empty.
nlohmann::ordered_json VariantToJson(const Variant& v);
nlohmann::ordered_json EntryToJson(const Entry& e);

}  // namespace quorl::catalog
