/*
 * Checks the state.json codec and the time helpers. It holds golden bytes for a full and a minimal
 * record, round trips back to equal records and bytes, escaping of markup characters, tolerance of
 * unknown keys and nulls, and kInvalid for badly typed input. It also checks Moment parsing and
 * formatting, whole-second stamps, the omission of empty optional fields, and a fixed mutation run
 * through the fuzz check.
 */
#include "stack/state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorl::stack {

// Defined in state_fuzz.cpp without a header and used by DamagedRecordsReadConsistently.
void CheckStateInput(std::string_view input);  // state_fuzz.cpp

namespace {

using namespace std::chrono;

// Fails the test on a text that does not parse and returns a zero Moment in that case.
Moment At(std::string_view text) {
  auto m = ParseMoment(text);
  EXPECT_TRUE(m.has_value()) << text;
  return m.value_or(Moment{});
}

// Sets every field. variables and service_policy are given out of key order, and the golden text
// shows them written sorted.
State FullRecord() {
  State s;
  s.schema_version = 1;
  s.origin = {"catalog", "web-app", "alpine", "abc123", "https://cat.example/catalog.json"};
  s.variables = {{"B", "2"}, {"A", "1"}};
  s.compose_sha256 = "deadbeef";
  s.modified = true;
  s.desired_state = "running";
  s.engine = "podman";
  s.display_name = "Web <App> & Co";
  s.group = "Media";
  s.order = 3;
  s.app_version = "1.2.3";
  s.installed_at = "2025-01-31T09:05:00Z";
  s.updated_at = "2025-02-01T10:00:00Z";
  s.restart = "on-failure:3";
  s.rollback = {
      {"web", {"nginx:1.25", "docker.io/library/nginx:1.25", "sha256:aa", "2025-02-01T09:59:00Z"}}};
  s.update_policy = "minor";
  s.service_policy = {{"web", "patch"}, {"db", "pin"}};
  s.choices = {{"size", "small"}};
  s.secret_sums = {{"DB_PASSWORD", "sha256:bb"}};
  s.pending_services = {"db", "web"};
  // The +01:00 offset and the single fraction digit are written back exactly as parsed.
  s.last_failure = Failure{"up", At("2025-02-01T11:00:00.5+01:00"), "[error] port 80 in use"};
  // Encoded as action, maxTries and cooldown.
  s.recovery = RecoveryPolicy{"restart", 3, 300};
  // The first event has an empty message and the second has attempt and max of 0. The golden text
  // omits those fields for each.
  s.recovery_events = {
      {At("2025-02-01T10:30:00.123+01:00"), "health", "restart", 1, 3, "ok", ""},
      {At("2025-02-01T10:40:00Z"), "health", "stop", 0, 0, "failed", "still unhealthy"},
  };
  return s;
}

// Fields that are empty or zero in FullRecord, such as the message of the first event, do not
// appear.
constexpr std::string_view kFullGolden = R"({
  "schema_version": 1,
  "origin": {
    "type": "catalog",
    "app_id": "web-app",
    "variant": "alpine",
    "manifest_sha256": "abc123",
    "catalog_url": "https://cat.example/catalog.json"
  },
  "variables": {
    "A": "1",
    "B": "2"
  },
  "compose_sha256": "deadbeef",
  "modified": true,
  "desired_state": "running",
  "engine": "podman",
  "display_name": "Web \u003cApp\u003e \u0026 Co",
  "group": "Media",
  "order": 3,
  "app_version": "1.2.3",
  "installed_at": "2025-01-31T09:05:00Z",
  "updated_at": "2025-02-01T10:00:00Z",
  "restart": "on-failure:3",
  "rollback": {
    "web": {
      "compose": "nginx:1.25",
      "ref": "docker.io/library/nginx:1.25",
      "digest": "sha256:aa",
      "at": "2025-02-01T09:59:00Z"
    }
  },
  "update_policy": "minor",
  "service_policy": {
    "db": "pin",
    "web": "patch"
  },
  "choices": {
    "size": "small"
  },
  "secret_sums": {
    "DB_PASSWORD": "sha256:bb"
  },
  "pending_services": [
    "db",
    "web"
  ],
  "last_failure": {
    "action": "up",
    "at": "2025-02-01T11:00:00.5+01:00",
    "message": "[error] port 80 in use"
  },
  "recovery": {
    "action": "restart",
    "maxTries": 3,
    "cooldown": 300
  },
  "recovery_events": [
    {
      "at": "2025-02-01T10:30:00.123+01:00",
      "check": "health",
      "action": "restart",
      "attempt": 1,
      "max": 3,
      "outcome": "ok"
    },
    {
      "at": "2025-02-01T10:40:00Z",
      "check": "health",
      "action": "stop",
      "outcome": "failed",
      "message": "still unhealthy"
    }
  ]
}
)";

// Only the fields written even when empty: schema version, origin type, compose hash, modified,
// desired state and both stamps.
constexpr std::string_view kMinimalGolden = R"({
  "schema_version": 1,
  "origin": {
    "type": ""
  },
  "compose_sha256": "",
  "modified": false,
  "desired_state": "",
  "installed_at": "",
  "updated_at": ""
}
)";

TEST(StateFile, FullRecordGoldenBytes) { EXPECT_EQ(EncodeState(FullRecord()), kFullGolden); }

TEST(StateFile, MinimalRecordGoldenBytes) {
  State s;
  s.schema_version = 1;
  EXPECT_EQ(EncodeState(s), kMinimalGolden);
}

TEST(StateFile, FullRecordReadsBackEqual) {
  auto back = DecodeState(kFullGolden);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, FullRecord());
  EXPECT_EQ(back->display_name, "Web <App> & Co");
  // Re-encoding a decoded record gives identical bytes, which UpdateState's skip of unchanged
  // writes depends on.
  EXPECT_EQ(EncodeState(*back), kFullGolden);
}

// The escaping applies to map keys as well as values.
TEST(StateFile, EscapesMarkupCharactersInKeysAndValues) {
  State s;
  s.choices = {{"a<b", "x>y&z"}};
  std::string text = EncodeState(s);
  EXPECT_NE(text.find(R"("a\u003cb": "x\u003ey\u0026z")"), std::string::npos) << text;
  auto back = DecodeState(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->choices.at("a<b"), "x>y&z");
}

TEST(StateFile, UnknownKeysAndNullsAreIgnored) {
  auto s = DecodeState(R"({"schema_version": 0, "future": {"x": [1]}, "engine": null,
                           "desired_state": "stopped", "origin": {"type": "adopted"}})");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // Reading keeps schema version 0 as found; only writes force 1.
  EXPECT_EQ(s->schema_version, 0);
  EXPECT_EQ(s->desired_state, "stopped");
  EXPECT_EQ(s->origin.type, "adopted");
  // A null reads as an empty value.
  EXPECT_EQ(s->engine, "");
  EXPECT_EQ(EncodeState(*s).find("future"), std::string::npos);
}

// Covers empty text, truncation, a non-object top level, and values of the wrong JSON type or
// form. Each must fail with kInvalid and no other kind.
TEST(StateFile, BadInputFails) {
  const char* cases[] = {
      "",
      "{",
      "[1, 2]",
      R"({"order": "3"})",
      R"({"order": 1.5})",
      R"({"order": 18446744073709551615})",
      R"({"modified": "yes"})",
      R"({"origin": "catalog"})",
      R"({"choices": {"a": 1}})",
      R"({"pending_services": "web"})",
      R"({"last_failure": {"at": "yesterday"}})",
      R"({"recovery_events": [{"at": 5}]})",
      R"({"rollback": {"web": "nginx"}})",
  };
  for (const char* text : cases) {
    auto s = DecodeState(text);
    EXPECT_FALSE(s.has_value()) << text;
    if (!s) {
      EXPECT_TRUE(s.error().Is(ErrorKind::kInvalid)) << text;
    }
  }
}

TEST(Moment, FormatAndParse) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Trailing zeros of a fraction are dropped (.500000000 becomes .5), lowercase t and z are
  // accepted and written in uppercase, and offsets are kept as given.
  const Case cases[] = {
      {"2025-01-31T09:05:00Z", "2025-01-31T09:05:00Z"},
      {"2025-01-31T09:05:00.500000000Z", "2025-01-31T09:05:00.5Z"},
      {"2025-01-31T09:05:00.000001+02:00", "2025-01-31T09:05:00.000001+02:00"},
      {"2025-01-31T09:05:00-05:30", "2025-01-31T09:05:00-05:30"},
      {"2025-01-31t09:05:00z", "2025-01-31T09:05:00Z"},
      {"2024-02-29T23:59:59.999999999+14:00", "2024-02-29T23:59:59.999999999+14:00"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    auto m = ParseMoment(c.in);
    ASSERT_TRUE(m.has_value()) << c.in << ": " << m.error().message();
    EXPECT_EQ(FormatMoment(*m), c.out) << c.in;
  }
  // The zero Moment formats as year 1, midnight UTC.
  EXPECT_TRUE(ParseMoment("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_EQ(FormatMoment(Moment{}), "0001-01-01T00:00:00Z");

  // Rejected: no time, a space for T, an impossible date, hour 24, no zone, an empty fraction, an
  // offset without a colon, and trailing text.
  const char* bad[] = {"",
                       "2025-01-31",
                       "2025-01-31 09:05:00Z",
                       "2025-02-30T00:00:00Z",
                       "2025-01-31T24:00:00Z",
                       "2025-01-31T09:05:00",
                       "2025-01-31T09:05:00.Z",
                       "2025-01-31T09:05:00+0100",
                       "2025-01-31T09:05:00Zjunk"};
  for (const char* b : bad) EXPECT_FALSE(ParseMoment(b).has_value()) << b;
}

TEST(Moment, SameInstantAcrossOffsets) {
  // Equal instants compare equal in at whatever their offsets.
  EXPECT_EQ(At("2025-02-01T11:00:00+01:00").at, At("2025-02-01T10:00:00Z").at);
  Moment m = Moment::Utc(sys_days(year(2025) / 1 / 31) + hours(9) + minutes(5));
  EXPECT_EQ(FormatMoment(m), "2025-01-31T09:05:00Z");
}

TEST(Stamp, WholeSecondsInUtc) {
  auto t = sys_days(year(2025) / 1 / 31) + hours(9) + minutes(5) + milliseconds(750);
  // The 750 ms are cut off rather than rounded up.
  EXPECT_EQ(FormatStamp(time_point_cast<system_clock::duration>(t)), "2025-01-31T09:05:00Z");
}

TEST(StateJson, OmitsEmptyOptionalFields) {
  State s;
  s.recovery = RecoveryPolicy{"stop", 0, 0};
  auto j = StateToJson(s);
  // A policy with zero tries and cooldown writes only its action.
  EXPECT_EQ(j["recovery"].dump(), R"({"action":"stop"})");
  EXPECT_FALSE(j.contains("last_failure"));
  EXPECT_FALSE(j.contains("engine"));
  EXPECT_TRUE(j.contains("installed_at"));
}

// Records damaged byte by byte either fail to read or survive a write and a
// second read unchanged (the fuzz target's check, over a fixed set of inputs).
TEST(StateFile, DamagedRecordsReadConsistently) {
  const std::string golden(kFullGolden);
  // A linear congruential step from a fixed seed, so every build checks the same 3000 inputs.
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  // sizeof kBytes - 1 leaves out the terminating NUL.
  const char kBytes[] = "\"{}[],:0123456789.-+eEtfnul\\u<>&Z \n\x80\xff";
  for (int i = 0; i < 3000; ++i) {
    std::string text = golden;
    // 1 to 3 edits per input, each a replace, an erase of 1 to 8 bytes (cut short at the end), or
    // an insert.
    for (int edits = 1 + next() % 3; edits > 0; --edits) {
      std::size_t pos = next() % text.size();
      switch (next() % 3) {
        case 0:
          text[pos] = kBytes[next() % (sizeof kBytes - 1)];
          break;
        case 1:
          text.erase(pos, 1 + next() % 8);
          break;
        default:
          text.insert(pos, 1, kBytes[next() % (sizeof kBytes - 1)]);
      }
      // Keeps the text non-empty, so next() % text.size() never divides by zero.
      if (text.empty()) text = "{}";
    }
    // A record that decodes but does not survive a round trip aborts the whole test binary.
    CheckStateInput(text);
  }
}

}  // namespace
}  // namespace quorl::stack
