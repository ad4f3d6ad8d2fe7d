/*
 * Exercises Manager's state store on a temporary stacks directory with a fake clock. Each test
 * starts with stacks web and db, which hold only compose.yaml and no state.json. The tests cover
 * reads of missing and broken records, the schema version and file mode forced on write, skipping
 * writes that change nothing, the timestamps each setter sets, engine migration, escaping,
 * concurrent updates and the separation of the two locks. FileId comparisons tell a rewritten file
 * from one left alone.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "stack/manager.h"
#include "stack/test_support.h"

namespace quorl::stack {
namespace {

using testing::IdOf;
using testing::ModeOf;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

class StateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing compose.yaml also creates each stack directory, since WriteText makes the parent
    // folders.
    for (const char* name : {"web", "db"}) {
      WriteText(root_ / "stacks" + "/" + name + "/compose.yaml", "services: {}\n");
    }
  }
  std::string file(const std::string& name) const {
    return root_ / "stacks" + "/" + name + "/state.json";
  }
  // Fails the test when the read errs or finds no record. It then returns an empty State so the
  // test can go on.
  State Load(const std::string& name) {
    auto s = m_.LoadState(name);
    EXPECT_TRUE(s.has_value() && s->has_value()) << name;
    return s && *s ? **s : State{};
  }
  // The fake clock moves only through Advance, so Now matches the stamps the setters write until
  // the clock is advanced.
  std::string Now() { return FormatStamp(clock_.Now()); }

  TempDir root_;
  FakeClock clock_;
  // Declared after root_ and clock_, so both are built before the Manager, because members are
  // initialised in declaration order.
  Manager m_{root_ / "stacks", clock_};
};

TEST_F(StateStoreTest, LoadStateOfMissingFileIsAbsent) {
  auto s = m_.LoadState("web");
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->has_value());
}

TEST_F(StateStoreTest, LoadStateReportsBadJson) {
  WriteText(file("web"), "{\"order\": ");
  auto s = m_.LoadState("web");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message().starts_with("parse state.json for web: ")) << s.error().message();
  // UpdateState returns the load error without calling the function.
  bool called = false;
  auto st = m_.UpdateState("web", [&](std::optional<State> cur) {
    called = true;
    return cur;
  });
  EXPECT_FALSE(st);
  EXPECT_FALSE(called);
  // The failed update left the broken text untouched.
  EXPECT_EQ(ReadText(file("web")), "{\"order\": ");
}

TEST_F(StateStoreTest, SaveStateForcesSchemaVersionAndMode) {
  State s;
  s.schema_version = 0;
  s.desired_state = "running";
  ASSERT_TRUE(m_.SaveState("web", s));
  EXPECT_EQ(s.schema_version, 1);
  EXPECT_EQ(ModeOf(file("web")), 0600u);
  EXPECT_EQ(Load("web").desired_state, "running");

  // No stack directory: the write fails and nothing is created.
  EXPECT_FALSE(m_.SaveState("ghost", s));
  // writeState opens the stack directory without creating it.
  EXPECT_FALSE(PathExists(root_ / "stacks/ghost"));
}

TEST_F(StateStoreTest, UpdateThatChangesNothingLeavesTheFileAlone) {
  WriteText(file("web"), R"({"schema_version": 1, "engine": "podman"})");
  // The first update rewrites the hand-written text in the encoder's layout because the bytes
  // differ.
  ASSERT_TRUE(m_.UpdateState("web", [](auto cur) { return cur; }));  // normalises the file once
  auto id = IdOf(file("web"));
  const std::string bytes = ReadText(file("web"));

  ASSERT_TRUE(m_.UpdateState("web", [](auto cur) { return cur; }));
  // Returning nullopt writes nothing even when a record exists.
  ASSERT_TRUE(m_.UpdateState("web", [](auto) { return std::optional<State>(); }));
  // The same engine encodes to the same bytes, so the write is skipped.
  ASSERT_TRUE(m_.SetEngine("web", "podman"));
  EXPECT_EQ(IdOf(file("web")), id);
  EXPECT_EQ(ReadText(file("web")), bytes);

  ASSERT_TRUE(m_.SetEngine("web", "appjail"));
  // A different engine changes the bytes, so the file is rewritten and its id changes.
  EXPECT_NE(IdOf(file("web")), id);
}

TEST_F(StateStoreTest, ReturningAbsentWritesNothingForAStackWithoutRecord) {
  ASSERT_TRUE(m_.UpdateState("web", [](auto cur) { return cur; }));
  EXPECT_FALSE(PathExists(file("web")));
}

TEST_F(StateStoreTest, RewriteUpgradesSchemaAndDropsUnknownKeys) {
  // The record starts at schema version 0 and carries a key the record type does not hold.
  WriteText(file("web"), R"({"schema_version": 0, "mystery": true, "group": "a"})");
  ASSERT_TRUE(m_.SetGroup("web", "b"));
  const std::string text = ReadText(file("web"));
  EXPECT_NE(text.find("\"schema_version\": 1,"), std::string::npos) << text;
  // Unknown keys are not kept on read, so the rewrite drops them.
  EXPECT_EQ(text.find("mystery"), std::string::npos) << text;
  EXPECT_EQ(Load("web").group, "b");
}

TEST_F(StateStoreTest, Setters) {
  const std::string t0 = Now();

  ASSERT_TRUE(m_.EnsureState("web"));
  State s = Load("web");
  EXPECT_EQ(s.desired_state, "stopped");
  EXPECT_EQ(s.installed_at, t0);
  EXPECT_EQ(s.updated_at, t0);

  clock_.Advance(std::chrono::minutes(5));
  const std::string t1 = Now();
  ASSERT_TRUE(m_.SetDesiredState("web", "running"));
  // EnsureState on an existing record keeps desired_state "running" and installed_at t0, and moves
  // updated_at to t1.
  ASSERT_TRUE(m_.EnsureState("web"));
  s = Load("web");
  EXPECT_EQ(s.desired_state, "running");
  EXPECT_EQ(s.installed_at, t0);
  EXPECT_EQ(s.updated_at, t1);

  // db has no record yet. SetDisplayName creates one without stamps, which the checks below show.
  ASSERT_TRUE(m_.SetDisplayName("db", "  Data base \t"));
  s = Load("db");
  EXPECT_EQ(s.display_name, "Data base");
  EXPECT_EQ(s.desired_state, "");
  EXPECT_EQ(s.installed_at, "");
  EXPECT_EQ(s.updated_at, "");

  ASSERT_TRUE(m_.SetUpdatePolicy("db", "minor", {{"web", "pin"}}));
  EXPECT_EQ(Load("db").service_policy.at("web"), "pin");
  ASSERT_TRUE(m_.SetUpdatePolicy("db", "patch", {}));
  // With the map empty again, service_policy is left out of the file.
  EXPECT_EQ(ReadText(file("db")).find("service_policy"), std::string::npos);
  EXPECT_EQ(Load("db").update_policy, "patch");
  EXPECT_EQ(Load("db").updated_at, "");
}

TEST_F(StateStoreTest, SetGroupOnNewRecordStampsInstall) {
  // Leading and trailing blanks survive, and a new record gets both stamps but no desired_state.
  ASSERT_TRUE(m_.SetGroup("db", " keep blanks "));
  State s = Load("db");
  EXPECT_EQ(s.group, " keep blanks ");
  EXPECT_EQ(s.installed_at, Now());
  EXPECT_EQ(s.updated_at, Now());
  EXPECT_EQ(s.desired_state, "");
}

TEST_F(StateStoreTest, MigrateEngineRecordsOnlyMissingEngines) {
  State appjail;
  appjail.engine = "appjail";
  ASSERT_TRUE(m_.SaveState("db", appjail));
  const auto db_id = IdOf(file("db"));
  // A third stack, old, beside web and db.
  WriteText(root_ / "stacks/old/compose.yaml", "x");
  State none;
  none.desired_state = "running";
  ASSERT_TRUE(m_.SaveState("old", none));

  std::vector<std::string> migrated;
  ASSERT_TRUE(m_.MigrateEngine("podman", migrated));
  // db already has an engine and is skipped. old and web are migrated in List's order.
  EXPECT_EQ(migrated, (std::vector<std::string>{"old", "web"}));
  EXPECT_EQ(IdOf(file("db")), db_id);
  EXPECT_EQ(Load("old").engine, "podman");
  EXPECT_EQ(Load("old").desired_state, "running");
  // web had no record, so migration wrote a minimal one: only the always-present fields and
  // engine.
  EXPECT_EQ(ReadText(file("web")), R"({
  "schema_version": 1,
  "origin": {
    "type": ""
  },
  "compose_sha256": "",
  "modified": false,
  "desired_state": "",
  "engine": "podman",
  "installed_at": "",
  "updated_at": ""
}
)");
}

TEST_F(StateStoreTest, MigrateEngineStopsAtFirstFailure) {
  WriteText(file("db"), "not json");
  std::vector<std::string> migrated;
  auto st = m_.MigrateEngine("podman", migrated);
  ASSERT_FALSE(st);
  // MigrateEngine puts the stack name in front of the load error.
  EXPECT_TRUE(st.error().message().starts_with("db: parse state.json for db: "))
      << st.error().message();
  EXPECT_TRUE(migrated.empty());
  // Stopping at db means web, listed after it, never got a file.
  EXPECT_FALSE(PathExists(file("web")));
}

TEST_F(StateStoreTest, EscapedMessageReadsBackUnchanged) {
  ASSERT_TRUE(m_.UpdateState("web", [&](std::optional<State> s) {
    if (!s) s.emplace();
    s->last_failure = Failure{"up", Moment::Local(clock_.Now()), "[error] <b> & co"};
    return s;
  }));
  EXPECT_NE(ReadText(file("web")).find(R"(\u003cb\u003e \u0026 co)"), std::string::npos);
  State s = Load("web");
  ASSERT_TRUE(s.last_failure.has_value());
  EXPECT_EQ(s.last_failure->message, "[error] <b> & co");
  EXPECT_EQ(s.last_failure->at.at, clock_.Now());
}

TEST_F(StateStoreTest, ConcurrentUpdatesLoseNothing) {
  // 8 threads × 40 increments must end at order 320.
  constexpr int kThreads = 8, kEach = 40;
  {
    // The jthreads join when this block ends, before the count is checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          // A fatal assertion returns only from this thread's lambda. The final count still shows
          // any failed update.
          ASSERT_TRUE(m_.UpdateState("web", [](std::optional<State> s) {
            if (!s) s.emplace();
            ++s->order;
            return s;
          }));
        }
      });
    }
  }
  // A lost update, where two threads read the same order, would leave fewer than 320.
  EXPECT_EQ(Load("web").order, kThreads * kEach);
}

// The file lock and the state lock of a name are separate: a state write from
// inside Update's function does not wait for the file lock.
TEST_F(StateStoreTest, StateWritesDoNotWaitForTheFileLock) {
  // Update holds the file lock of web while its function runs. SetEngine takes only the state
  // lock, so it does not wait for it.
  auto r = m_.Update("web", [&](Stack&) { return m_.SetEngine("web", "podman"); });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(Load("web").engine, "podman");
}

}  // namespace
}  // namespace quorl::stack
