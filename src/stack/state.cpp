/*
 * Converts the state record between its in-memory form and the exact text of state.json. A Moment
 * keeps the UTC offset it was read with, so formatting a parsed time gives back the same text, and
 * the zero moment has one fixed text. StateToJson builds an ordered object in file order and
 * leaves out optional fields that are empty. EncodeState dumps that object with two-space
 * indentation and escapes <, > and &. DecodeState parses the text and hands each object to a
 * Reader, and Merge carries the first type error of any nested Reader up to the outer one.
 */
#include "stack/state.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace quorl::stack {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono;

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// The year of an RFC 3339 text, or -1 when it does not start with four digits.
int LeadingYear(std::string_view s) {
  if (s.size() < 4) return -1;
  int y = 0;
  for (char c : s.substr(0, 4)) {
    if (c < '0' || c > '9') return -1;
    // "2025-01-31T09:05:00Z" gives 2025, while "20x5..." gives -1 and leaves the decision to the
    // RFC 3339 parser.
    y = y * 10 + (c - '0');
  }
  return y;
}

}  // namespace

Moment Moment::Local(SysTime t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return Moment{t, seconds(tm.tm_gmtoff), false};
}

Moment Moment::Utc(SysTime t) { return Moment{t, seconds(0), false}; }

std::string FormatMoment(const Moment& m) {
  // A zero Moment always prints the fixed zero text, whatever at and offset hold.
  if (m.zero) return std::string(kZeroTime);
  return FormatRFC3339(m.at, m.offset);
}

Result<Moment> ParseMoment(std::string_view s) {
  // This comparison comes first because year 1 would fail the range check below.
  if (s == kZeroTime) return Moment{};
  // A system_clock time point counts nanoseconds in 64 bits: years 1678-2261.
  if (int y = LeadingYear(s); y >= 0 && (y < 1678 || y > 2261)) {
    return Failf(ErrorKind::kInvalid, "time \"{}\" out of range", s);
  }
  QUORL_ASSIGN_OR_RETURN(auto parsed, ParseRFC3339WithOffset(s));
  return Moment{parsed.first, parsed.second, false};
}

std::string FormatStamp(SysTime t) {
  // time_point_cast truncates to whole seconds, so FormatMoment prints no fractional part.
  return FormatMoment(Moment::Utc(time_point_cast<seconds>(t)));
}

// ---- JSON form ----

namespace {

void PutIf(ordered_json& j, const char* key, const std::string& v) {
  // An empty string counts as absent and is never written. Reading the file back leaves the field
  // empty all the same.
  if (!v.empty()) j[key] = v;
}

ordered_json StringMap(const std::map<std::string, std::string>& m) {
  ordered_json j = ordered_json::object();
  // std::map iterates its keys in ascending order, which gives the ascending key order of the
  // file.
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

}  // namespace

ordered_json StateToJson(const State& s) {
  ordered_json j = ordered_json::object();
  j["schema_version"] = s.schema_version;
  ordered_json origin = ordered_json::object();
  origin["type"] = s.origin.type;
  PutIf(origin, "app_id", s.origin.app_id);
  PutIf(origin, "variant", s.origin.variant);
  PutIf(origin, "manifest_sha256", s.origin.manifest_sha256);
  PutIf(origin, "catalog_url", s.origin.catalog_url);
  j["origin"] = std::move(origin);
  if (!s.variables.empty()) j["variables"] = StringMap(s.variables);
  j["compose_sha256"] = s.compose_sha256;
  j["modified"] = s.modified;
  j["desired_state"] = s.desired_state;
  PutIf(j, "engine", s.engine);
  PutIf(j, "display_name", s.display_name);
  PutIf(j, "group", s.group);
  // Zero means never ordered and is left out; any other value, including a negative one, is
  // written.
  if (s.order != 0) j["order"] = s.order;
  PutIf(j, "app_version", s.app_version);
  j["installed_at"] = s.installed_at;
  j["updated_at"] = s.updated_at;
  PutIf(j, "restart", s.restart);
  if (!s.rollback.empty()) {
    ordered_json rb = ordered_json::object();
    for (const auto& [service, img] : s.rollback) {
      // All four rollback members are always written, even when empty.
      rb[service] = ordered_json{
          {"compose", img.compose}, {"ref", img.ref}, {"digest", img.digest}, {"at", img.at}};
    }
    j["rollback"] = std::move(rb);
  }
  PutIf(j, "update_policy", s.update_policy);
  if (!s.service_policy.empty()) j["service_policy"] = StringMap(s.service_policy);
  if (!s.choices.empty()) j["choices"] = StringMap(s.choices);
  if (!s.secret_sums.empty()) j["secret_sums"] = StringMap(s.secret_sums);
  if (!s.pending_services.empty()) j["pending_services"] = s.pending_services;
  if (s.last_failure) {
    j["last_failure"] = ordered_json{{"action", s.last_failure->action},
                                     {"at", FormatMoment(s.last_failure->at)},
                                     {"message", s.last_failure->message}};
  }
  if (s.recovery) {
    ordered_json r = ordered_json::object();
    r["action"] = s.recovery->action;
    // The recovery keys use camelCase (maxTries), unlike the rest of the record; DecodeState reads
    // the same names.
    if (s.recovery->max_tries != 0) r["maxTries"] = s.recovery->max_tries;
    if (s.recovery->cooldown != 0) r["cooldown"] = s.recovery->cooldown;
    j["recovery"] = std::move(r);
  }
  if (!s.recovery_events.empty()) {
    ordered_json list = ordered_json::array();
    for (const RecoveryEvent& e : s.recovery_events) {
      ordered_json ev = ordered_json::object();
      ev["at"] = FormatMoment(e.at);
      ev["check"] = e.check;
      ev["action"] = e.action;
      if (e.attempt != 0) ev["attempt"] = e.attempt;
      if (e.max != 0) ev["max"] = e.max;
      ev["outcome"] = e.outcome;
      PutIf(ev, "message", e.message);
      list.push_back(std::move(ev));
    }
    j["recovery_events"] = std::move(list);
  }
  return j;
}

std::string EncodeState(const State& s) {
  // Invalid UTF-8 becomes U+FFFD rather than failing the whole record.
  std::string text = StateToJson(s).dump(2, ' ', false, ordered_json::error_handler_t::replace);
  // Outside strings JSON never holds these characters, so escaping every one
  // of them escapes exactly those inside strings (keys included).
  std::string out;
  out.reserve(text.size() + 1);
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

// ---- decoding ----

namespace {

// Reads members of one JSON object into fields; the first type mismatch is kept
// and reported by the caller. Missing and null members leave a field as it is.
class Reader {
 public:
  // Holds a reference to j, which must outlive the Reader. path_ prefixes member names in error
  // messages.
  Reader(const ordered_json& j, std::string path) : j_(j), path_(std::move(path)) {}

  const ordered_json* member(const char* key) {
    auto it = j_.find(key);
    // null is treated like a missing member, so a field written as null keeps its default.
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void str(const char* key, std::string& out) {
    if (auto* v = member(key)) {
      if (v->is_string())
        out = v->get<std::string>();
      else
        wrong(key, "a string");
    }
  }
  void boolean(const char* key, bool& out) {
    if (auto* v = member(key)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        wrong(key, "a boolean");
    }
  }
  void int64(const char* key, std::int64_t& out) {
    if (auto* v = member(key)) {
      // Accepts signed integers, and unsigned ones up to INT64_MAX. 9223372036854775808 is stored
      // as unsigned and rejected, and so is a float such as 1.0.
      if (v->is_number_integer() &&
          !(v->is_number_unsigned() &&
            v->get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
        out = v->get<std::int64_t>();
      } else {
        wrong(key, "a 64-bit integer");
      }
    }
  }
  void moment(const char* key, Moment& out) {
    std::string text;
    // A missing member returns here, so the moment stays zero.
    if (!member(key)) return;
    str(key, text);
    // Stops when any error is already recorded, including str's own type error, so ParseMoment
    // never sees an empty text standing in for a non-string.
    if (!err_.empty()) return;
    auto m = ParseMoment(text);
    if (!m) {
      // The message carries the path, for example: last_failure.at: time "1500-01-01T00:00:00Z"
      // out of range.
      fail(fmt::format("{}: {}", name(key), m.error().message()));
      return;
    }
    out = *m;
  }
  void stringMap(const char* key, std::map<std::string, std::string>& out) {
    auto* v = member(key);
    if (!v) return;
    if (!v->is_object()) return wrong(key, "an object");
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it->is_null()) {
        // A null entry becomes an empty string rather than being dropped, so its key is kept and
        // written back as "".
        out[it.key()] = "";
      } else if (it->is_string()) {
        out[it.key()] = it->get<std::string>();
      } else {
        // Entries read before the bad one stay in out; DecodeState discards the whole State once
        // an error is set.
        return wrong(key, "an object of strings");
      }
    }
  }
  void stringList(const char* key, std::vector<std::string>& out) {
    auto* v = member(key);
    if (!v) return;
    if (!v->is_array()) return wrong(key, "an array");
    for (const auto& e : *v) {
      if (e.is_null()) {
        // A null element becomes an empty string, keeping the array's length and positions.
        out.emplace_back();
      } else if (e.is_string()) {
        out.push_back(e.get<std::string>());
      } else {
        return wrong(key, "an array of strings");
      }
    }
  }
  // The object at key, or null when missing; a non-object is an error.
  const ordered_json* object(const char* key) {
    auto* v = member(key);
    if (v && !v->is_object()) {
      wrong(key, "an object");
      return nullptr;
    }
    return v;
  }

  std::string name(const char* key) const {
    // Top-level keys have no prefix: "order" stays "order", while "type" inside origin becomes
    // "origin.type".
    return path_.empty() ? std::string(key) : path_ + "." + key;
  }
  void wrong(const char* key, const char* want) {
    fail(fmt::format("{} must be {}", name(key), want));
  }
  void fail(std::string msg) {
    // Only the first failure is kept, so the message names the earliest bad member in reading
    // order.
    if (err_.empty()) err_ = std::move(msg);
  }
  std::string& err() { return err_; }

 private:
  const ordered_json& j_;
  std::string path_;
  std::string err_;
};

// Copies a nested reader's first error into the outer one.
void Merge(Reader& outer, Reader& inner) {
  // Called right after the nested reads, so an outer error recorded earlier still wins.
  if (!inner.err().empty()) outer.fail(inner.err());
}

}  // namespace

Result<State> DecodeState(std::string_view text) {
  ordered_json j;
  try {
    // parse throws on malformed JSON, and the exception's what() text becomes the kInvalid
    // message.
    j = ordered_json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(e.what(), ErrorKind::kInvalid);
  }
  State s;
  // A document that is just null reads as a default State.
  if (j.is_null()) return s;
  if (!j.is_object()) return Fail("state record is not a JSON object", ErrorKind::kInvalid);
  Reader r(j, "");
  r.int64("schema_version", s.schema_version);
  if (auto* o = r.object("origin")) {
    Reader ro(*o, "origin");
    ro.str("type", s.origin.type);
    ro.str("app_id", s.origin.app_id);
    ro.str("variant", s.origin.variant);
    ro.str("manifest_sha256", s.origin.manifest_sha256);
    ro.str("catalog_url", s.origin.catalog_url);
    Merge(r, ro);
  }
  r.stringMap("variables", s.variables);
  r.str("compose_sha256", s.compose_sha256);
  r.boolean("modified", s.modified);
  r.str("desired_state", s.desired_state);
  r.str("engine", s.engine);
  r.str("display_name", s.display_name);
  r.str("group", s.group);
  r.int64("order", s.order);
  r.str("app_version", s.app_version);
  r.str("installed_at", s.installed_at);
  r.str("updated_at", s.updated_at);
  r.str("restart", s.restart);
  if (auto* rb = r.object("rollback")) {
    // A null entry records an empty RollbackImage under its service name, while a non-null
    // non-object entry fails.
    for (auto it = rb->begin(); it != rb->end(); ++it) {
      RollbackImage img;
      if (it->is_object()) {
        Reader ri(*it, "rollback." + it.key());
        ri.str("compose", img.compose);
        ri.str("ref", img.ref);
        ri.str("digest", img.digest);
        ri.str("at", img.at);
        Merge(r, ri);
      } else if (!it->is_null()) {
        r.fail(fmt::format("rollback.{} must be an object", it.key()));
      }
      s.rollback[it.key()] = std::move(img);
    }
  }
  r.str("update_policy", s.update_policy);
  r.stringMap("service_policy", s.service_policy);
  r.stringMap("choices", s.choices);
  r.stringMap("secret_sums", s.secret_sums);
  r.stringList("pending_services", s.pending_services);
  if (auto* f = r.object("last_failure")) {
    Failure failure;
    Reader rf(*f, "last_failure");
    rf.str("action", failure.action);
    rf.moment("at", failure.at);
    rf.str("message", failure.message);
    Merge(r, rf);
    // last_failure is set whenever the object is present, even if all its members are missing.
    s.last_failure = std::move(failure);
  }
  if (auto* p = r.object("recovery")) {
    RecoveryPolicy policy;
    Reader rp(*p, "recovery");
    rp.str("action", policy.action);
    rp.int64("maxTries", policy.max_tries);
    rp.int64("cooldown", policy.cooldown);
    Merge(r, rp);
    s.recovery = std::move(policy);
  }
  // member is used here rather than object because recovery_events is an array.
  if (auto* events = r.member("recovery_events")) {
    if (!events->is_array()) {
      r.wrong("recovery_events", "an array");
    } else {
      for (const auto& e : *events) {
        RecoveryEvent ev;
        if (e.is_object()) {
          // Messages about events say "recovery_events[]" without an index.
          Reader re(e, "recovery_events[]");
          re.moment("at", ev.at);
          re.str("check", ev.check);
          re.str("action", ev.action);
          re.int64("attempt", ev.attempt);
          re.int64("max", ev.max);
          re.str("outcome", ev.outcome);
          re.str("message", ev.message);
          Merge(r, re);
        } else if (!e.is_null()) {
          r.fail("recovery_events[] must be an object");
        }
        // Null elements are kept as default events, so positions match the file.
        s.recovery_events.push_back(std::move(ev));
      }
    }
  }
  // Any error discards the whole State, so a partly read record is never returned.
  if (!r.err().empty()) return Fail(r.err(), ErrorKind::kInvalid);
  return s;
}

}  // namespace quorl::stack
