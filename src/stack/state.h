// stack::State: the state record kept as "state.json" in a stack's directory
// (where the stack came from, what the user wants it to be, its engine, order,
// policies, last failure and recovery history), and its exact file form.
// Plain value types, copied freely between threads; the functions are pure.
// stack::Manager (manager.h) reads and writes the file under its state lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorl::stack {

using SysTime = std::chrono::system_clock::time_point;

// A moment as the record keeps it: the instant and the UTC offset it was
// written in (the daemon's local time when it was recorded), so that a record
// read back is written with the same text. A default Moment is the zero time,
// written as "0001-01-01T00:00:00Z".
struct Moment {
  SysTime at{};
  std::chrono::seconds offset{0};
  bool zero = true;

  // The instant t in the host's local time zone.
  static Moment Local(SysTime t);
  // The instant t at UTC.
  static Moment Utc(SysTime t);

  bool IsZero() const { return zero; }
  bool operator==(const Moment&) const = default;
};

// RFC 3339 text of m with fractional seconds (trailing zeros dropped) and its
// offset ("Z" for UTC): "2026-12-12T08:00:00.25+01:00".
std::string FormatMoment(const Moment& m);
// Reads such a text, keeping its offset. Fails (kInvalid) on anything else.
Result<Moment> ParseMoment(std::string_view text);

// The stamp form of installed_at and updated_at: t in UTC, whole seconds, "Z"
// ("2025-01-31T09:05:00Z").
std::string FormatStamp(SysTime t);

// Where the stack came from: "catalog" (an install) or "adopted".
struct OriginInfo {
  std::string type;    // always written
  std::string app_id;  // the rest omitted when empty
  std::string variant;
  std::string manifest_sha256;
  std::string catalog_url;

  bool operator==(const OriginInfo&) const = default;
};

// The image a service ran before its last update.
struct RollbackImage {
  std::string compose;  // the image text the compose file had
  std::string ref;      // the reference that ran
  std::string digest;
  std::string at;  // when it was recorded

  bool operator==(const RollbackImage&) const = default;
};

// The last failed operation.
struct Failure {
  std::string action;  // "up", "update", "health", ...
  Moment at;
  std::string message;  // the text of the failure line

  bool operator==(const Failure&) const = default;
};

// The automatic recovery policy.
struct RecoveryPolicy {
  std::string action;
  std::int64_t max_tries = 0;  // omitted when 0
  std::int64_t cooldown = 0;   // seconds, omitted when 0

  bool operator==(const RecoveryPolicy&) const = default;
};

// One automatic recovery attempt.
struct RecoveryEvent {
  Moment at;
  std::string check;
  std::string action;
  std::int64_t attempt = 0;  // omitted when 0
  std::int64_t max = 0;      // omitted when 0
  std::string outcome;
  std::string message;  // omitted when empty

  bool operator==(const RecoveryEvent&) const = default;
};

// The record, in file order. Fields marked "omitted" are left out of the file
// when empty, zero or absent; the others are always written.
struct State {
  std::int64_t schema_version = 0;  // written as 1 by every save
  OriginInfo origin;
  std::map<std::string, std::string> variables;  // omitted
  std::string compose_sha256;
  bool modified = false;
  std::string desired_state;                      // "running", "stopped", "deleting" or ""
  std::string engine;                             // omitted; "podman" or "appjail"
  std::string display_name;                       // omitted
  std::string group;                              // omitted
  std::int64_t order = 0;                         // omitted; 1-based position, 0 = never ordered
  std::string app_version;                        // omitted
  std::string installed_at;                       // FormatStamp text
  std::string updated_at;                         // FormatStamp text
  std::string restart;                            // omitted; the restart policy text
  std::map<std::string, RollbackImage> rollback;  // omitted; by service
  std::string update_policy;                      // omitted
  std::map<std::string, std::string> service_policy;  // omitted; by service
  std::map<std::string, std::string> choices;         // omitted; by choice id
  std::map<std::string, std::string> secret_sums;     // omitted
  std::vector<std::string> pending_services;          // omitted; sorted
  std::optional<Failure> last_failure;                // omitted
  std::optional<RecoveryPolicy> recovery;             // omitted
  std::vector<RecoveryEvent> recovery_events;         // omitted; oldest first

  bool operator==(const State&) const = default;
};

// At most this many recovery events are kept.
inline constexpr std::size_t kMaxRecoveryEvents = 25;

// The JSON form of the record (also sent to the web interface inside a stack's
// "state"): keys in file order, empty optional fields left out.
nlohmann::ordered_json StateToJson(const State& s);

// The exact bytes of state.json: two-space indentation, map keys ascending,
// "<", ">" and "&" inside strings as \u003c, \u003e, \u0026, one final "\n".
// The record is written as given (callers set schema_version).
std::string EncodeState(const State& s);

// Reads state.json bytes. Unknown keys are ignored, null reads as empty. Fails
// (kInvalid) on text that is not JSON or a member of the wrong type.
Result<State> DecodeState(std::string_view text);

}  // namespace quorl::stack
