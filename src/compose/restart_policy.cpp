// Restart policy texts and their JSON form.
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "compose/restart.h"
#include "compose/util.h"

namespace quorl::compose {

// Zero or negative retries print the policy alone, so "on-failure:0" reads back as plain
// "on-failure".
std::string Restart::String() const {
  if (Policy == "on-failure" && Retries > 0) return Policy + ":" + std::to_string(Retries);
  return Policy;
}

std::optional<Restart> ParseRestart(std::string_view text) {
  text = TrimSpace(text);
  std::string_view word = text;
  std::optional<std::string_view> count;
  // Splits at the first colon. "always:1" is refused because only on-failure takes a count.
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    word = text.substr(0, colon);
    count = text.substr(colon + 1);
  }
  if (word == "no" || word == "always" || word == "unless-stopped") {
    if (count) return std::nullopt;
    return Restart{std::string(word), 0};
  }
  if (word != "on-failure") return std::nullopt;
  if (!count) return Restart{"on-failure", 0};
  // An empty count ("on-failure:") is refused. The 18-digit limit keeps n below the largest
  // int64_t, which has 19 digits, so the loop cannot overflow.
  if (count->empty() || count->size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : *count) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return Restart{"on-failure", n};
}

void to_json(nlohmann::json& j, const Restart& r) {
  j = nlohmann::json::object();
  j["policy"] = r.Policy;
  // A zero retry count is left out of the JSON.
  if (r.Retries != 0) j["retries"] = r.Retries;
}

void from_json(const nlohmann::json& j, Restart& r) {
  // Reset first, so a missing or wrongly typed field leaves its default rather than an old value.
  r = Restart{};
  if (auto it = j.find("policy"); it != j.end() && it->is_string())
    r.Policy = it->get<std::string>();
  if (auto it = j.find("retries"); it != j.end() && it->is_number_integer()) {
    r.Retries = it->get<int64_t>();
  }
}

void to_json(nlohmann::json& j, const StackRestart& r) {
  // The policy fields sit at the top level of the summary object, beside "mixed" and "services".
  to_json(j, r.Policy);
  if (r.Mixed) j["mixed"] = true;
  j["services"] = r.Services;
}

}  // namespace quorl::compose
