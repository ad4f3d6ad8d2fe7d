// Lenient reading of small JSON request bodies: the body must be a JSON
// object; members are found without regard to letter case and unknown ones
// are ignored. Header-only; the caller includes nlohmann/json.hpp.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "http/request.h"

namespace quorl::daemon {

// The body as a JSON object; nullopt when it cannot be read or is not one.
inline std::optional<nlohmann::json> readJSONObject(http::Request& r, std::size_t limit = 1 << 20) {
  auto body = r.ReadBody(limit);
  if (!body) return std::nullopt;
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// The member named key (any letter case), or null when absent.
inline const nlohmann::json* jsonMember(const nlohmann::json& j, std::string_view key) {
  if (auto it = j.find(std::string(key)); it != j.end()) return &*it;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

// A text member: "" when absent or null, nullopt when of another type.
inline std::optional<std::string> jsonText(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* m = jsonMember(j, key);
  if (m == nullptr || m->is_null()) return std::string();
  if (!m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// A boolean member: false when absent or null, nullopt when of another type.
inline std::optional<bool> jsonBool(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* m = jsonMember(j, key);
  if (m == nullptr || m->is_null()) return false;
  if (!m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

}  // namespace quorl::daemon
