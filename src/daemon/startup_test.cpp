/*
 * Tests the start-up helpers: how the stacks directory and data root are found from the
 * environment, how bootstrapCatalogSources seeds and merges catalog sources against the saved
 * settings over repeated starts, and the newDefaults decision table. The catalog tests point the
 * log sink at a no-op first and reset it at the end, because bootstrapping logs settings write
 * failures. Each of them uses its own TempDir as the data root.
 */
#include "daemon/startup.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "daemon/settings.h"
#include "daemon/start_defaults.h"
#include "daemon/test_support.h"

namespace quorl::daemon {
namespace {

using testing::TempDir;

// Collects the ids of a source list in order, so that a whole result compares as one vector.
std::vector<std::string> ids(const std::vector<catalog::Source>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

TEST(Startup, Locations) {
  ::unsetenv("QUORL_STACKS_DIR");
  EXPECT_EQ(stacksDirFromEnv(), "/var/db/quorl/stacks");
  EXPECT_EQ(dataRootOf(stacksDirFromEnv()), "/var/db/quorl");
  ::setenv("QUORL_STACKS_DIR", "", 1);
  // An empty QUORL_STACKS_DIR counts as unset and falls back to the default path.
  EXPECT_EQ(stacksDirFromEnv(), "/var/db/quorl/stacks");
  ::unsetenv("QUORL_STACKS_DIR");
  // A trailing slash on the stacks directory still gives its real parent: "/data/q/stacks/" yields
  // "/data/q", not "/data/q/stacks".
  EXPECT_EQ(dataRootOf("/data/q/stacks/"), "/data/q");
}

TEST(Startup, CatalogSeedOnlyOnFirstRun) {
  SetLogSink([](std::string_view) {});
  TempDir tmp;
  // On a fresh data root with a seed URL, the list returned holds only the seeded source, with id
  // "default". The built-in "corvantine" is still recorded as offered in catalogDefaults.
  auto first = bootstrapCatalogSources(tmp.str(), "https://seed.example");
  EXPECT_EQ(ids(first), std::vector<std::string>{"default"});
  Settings s = loadSettings(tmp.str());
  EXPECT_TRUE(s.catalogBootstrapped);
  EXPECT_EQ(s.catalogDefaults, std::vector<std::string>{"corvantine"});

  // Later starts: the seed has no effect, and a list the user emptied stays
  // empty (the built-in source was offered already).
  ASSERT_TRUE(updateSettings(tmp.str(), [](Settings& s) { s.catalogs.clear(); }));
  // The second call passes a different seed URL. It has to return nothing, so neither URL is
  // applied after the first run.
  EXPECT_TRUE(bootstrapCatalogSources(tmp.str(), "https://other.example").empty());
  EXPECT_TRUE(loadSettings(tmp.str()).catalogs.empty());
  SetLogSink({});
}

TEST(Startup, BuiltinSourceMergedOnce) {
  SetLogSink([](std::string_view) {});
  TempDir tmp;
  // With no seed, the first start returns the built-in source alone. After the user clears the
  // list, a later start does not add it back.
  EXPECT_EQ(ids(bootstrapCatalogSources(tmp.str(), "")), std::vector<std::string>{"corvantine"});
  Settings s = loadSettings(tmp.str());
  EXPECT_TRUE(s.catalogBootstrapped);
  EXPECT_EQ(s.catalogDefaults, std::vector<std::string>{"corvantine"});
  ASSERT_TRUE(updateSettings(tmp.str(), [](Settings& s) { s.catalogs.clear(); }));
  EXPECT_TRUE(bootstrapCatalogSources(tmp.str(), "").empty());
  SetLogSink({});
}

// newDefaults takes the configured sources, the built-ins, the bootstrap flag and the ids already
// offered. It returns the source list to use and the updated offered ids.
TEST(NewDefaults, Table) {
  catalog::Source builtin{"corvantine", "corvantine", "https://c.example", false};
  struct Case {
    const char* name;
    std::vector<catalog::Source> configured;
    bool bootstrapped;
    std::vector<std::string> offered;
    std::vector<std::string> wantIDs, wantOffered;
  };
  // A fresh setup adds the built-in. A root bootstrapped before offers were recorded adds nothing
  // but records the offer. A configured URL that differs only by a trailing slash counts as the
  // built-in, so only "mine" remains. An id already offered is not added again.
  std::vector<Case> cases = {
      {"fresh", {}, false, {}, {"corvantine"}, {"corvantine"}},
      {"bootstrapped before offers were recorded", {}, true, {}, {}, {"corvantine"}},
      {"same URL with a slash", {{"mine", "Mine", "https://c.example/", false}}, false, {},
       {"mine"}, {"corvantine"}},
      {"already offered", {}, false, {"corvantine"}, {}, {"corvantine"}},
  };
  for (const auto& c : cases) {
    // Labels any failure inside the loop with the case name.
    SCOPED_TRACE(c.name);
    auto [sources, offered] = newDefaults(c.configured, {builtin}, c.bootstrapped, c.offered);
    EXPECT_EQ(ids(sources), c.wantIDs);
    EXPECT_EQ(offered, c.wantOffered);
  }
}

}  // namespace
}  // namespace quorl::daemon
