// Restart policies: the policy texts a stack accepts, the stack-wide summary
// derived from the services' `restart` keys, and the edit that writes a new
// policy into every service. Plain functions; any thread may call them.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorl::compose {

// One restart policy: "no", "always", "unless-stopped" or "on-failure" with
// an optional retry limit (0 = none).
struct Restart {
  std::string Policy;
  int64_t Retries = 0;

  // "on-failure:3" when on-failure has retries, else the policy alone.
  std::string String() const;
  bool operator==(const Restart&) const = default;
};

// The stack-wide summary. Its JSON form puts "policy" and "retries" at the top
// level beside "mixed" (omitted when false) and "services".
struct StackRestart {
  Restart Policy;
  bool Mixed = false;
  // Service name to the policy text found there ("" when it has none).
  std::map<std::string, std::string> Services;

  std::string String() const { return Policy.String(); }
};

void to_json(nlohmann::json& j, const Restart& r);
void from_json(const nlohmann::json& j, Restart& r);
void to_json(nlohmann::json& j, const StackRestart& r);

// Parses a policy text (white space around it trimmed); nullopt when refused.
// Words are case sensitive; only on-failure takes a ":count" (0 or more).
std::optional<Restart> ParseRestart(std::string_view text);

// Every service's restart text as written ("" when absent, "no" for a boolean
// false). Empty when the text cannot be read.
std::map<std::string, std::string> ServiceRestarts(std::string_view compose);

// The stack-wide policy: the one policy all services share, ignoring "no"
// unless every service says "no"; Mixed when they differ. Never fails.
StackRestart RestartOf(std::string_view compose);

// Writes the policy, double-quoted, into every service, leaving services that
// say "no" alone unless all of them do. Errors: "unknown restart policy %q",
// the parser's error, "empty compose", "compose has no services".
Result<std::string> SetRestart(std::string_view compose, const Restart& r);

}  // namespace quorl::compose
