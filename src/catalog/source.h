// catalog::Source: one configured catalog source (an endpoint serving
// "catalog.json"). Plain value type, copied freely between threads. The same
// record is kept in settings.json under "catalogs".
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace quorl::catalog {

struct Source {
  std::string id;
  std::string name;
  std::string url;
  bool disabled = false;

  bool operator==(const Source&) const = default;
};

// JSON form: {"id","name","url"} and "disabled" only when true.
nlohmann::ordered_json SourceToJson(const Source& s);
// Reads the JSON form; fails (kInvalid) on a value that is not an object or a
// member of the wrong type. Missing members stay empty.
Result<Source> SourceFromJson(const nlohmann::ordered_json& j);

}  // namespace quorl::catalog
