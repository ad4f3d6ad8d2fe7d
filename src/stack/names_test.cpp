/*
 * Tests the name rules in names.h and the Manager operations that hand out names and store list
 * order. Table tests pin ValidName, NameRuleBroken, ValidDisplayName and Slug case by case. The
 * NamesTest fixture creates the stacks folder first, so that any folder or plain file in it, in
 * any letter case, takes a name. The reservation tests show that a held NameReservation blocks its
 * name case-insensitively until Release, destruction or a move ends it, and that concurrent
 * allocations never share a name. Reorder is checked for stored position, trimmed group, time
 * stamp, and stopping at the first error.
 */
#include "stack/names.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "stack/manager.h"
#include "stack/test_support.h"

namespace quorl::stack {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

TEST(ValidName, Table) {
  struct Case {
    std::string_view name;
    bool ok;
  };
  // The last case passes an explicit length of 3 so the string_view keeps the bytes after the
  // embedded NUL.
  const Case cases[] = {
      {"web", true},
      {"Web_2-x", true},
      // A leading "-" would reach podman's command line as an option.
      {"-", false},
      {"-dash", false},
      {"--rm", false},
      {"a-", true},
      {"_x", true},
      {"a", true},
      {"", false},
      {"a.b", false},
      {"../x", false},
      {"a/b", false},
      {"a b", false},
      {"web\n", false},
      {"caf\xC3\xA9", false},
      {".", false},
      {std::string_view("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidName(c.name), c.ok) << c.name;
    // NameRuleBroken must agree with ValidName on every case: empty exactly when the name is
    // valid.
    EXPECT_EQ(NameRuleBroken(c.name).empty(), c.ok) << c.name;
  }
}

TEST(ValidDisplayName, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"a", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"My App 2.0_beta-1", true},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", true},                // Japanese
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 x", true},  // Cyrillic
      {"\xD9\xA3 apps", true},                                       // Arabic-Indic digit first
      {"1st", true},
      {"", false},
      {" lead", false},
      {"-lead", false},
      {".lead", false},
      {"a/b", false},
      {"a:b", false},
      {"tab\there", false},
      {"line\n", false},
      {"bad\xFFutf8", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidDisplayName(c.name), c.ok) << c.name;
  // 64 code points, not bytes: 64 two-byte letters pass, 65 do not.
  std::string e64;
  // e64 is 128 bytes but only 64 code points, which shows the limit counts code points.
  for (int i = 0; i < 64; ++i) e64 += "\xC3\xA9";
  EXPECT_TRUE(ValidDisplayName(e64));
  EXPECT_FALSE(ValidDisplayName(e64 + "\xC3\xA9"));
}

TEST(Slug, Table) {
  struct Case {
    std::string_view text, fallback, want;
  };
  // A fallback is returned unchanged even when it is not a valid name, as with "Fall.Back"; an
  // invalid byte such as \xFF acts as a separator in "v1-2-3".
  const Case cases[] = {
      {"My App!", "x", "my-app"},
      {"  Caf\xC3\xA9 Bar  ", "x", "caf-bar"},
      {"!!!", "fb", "fb"},
      {"", "Fall.Back", "Fall.Back"},
      {"--a--b--", "x", "a-b"},
      {"a__b..c", "x", "a-b-c"},
      {"Web", "x", "web"},
      {"\xC4\xB0stanbul", "x", "istanbul"},  // dotted capital I lower-cases to i
      {"\xE2\x84\xAA"
       "elvin",
       "x", "kelvin"},  // Kelvin sign lower-cases to k
      {"\xE6\x97\xA5\xE6\x9C\xAC", "app", "app"},
      {"v1.2\xFF"
       "3",
       "x", "v1-2-3"},
  };
  for (const Case& c : cases) EXPECT_EQ(Slug(c.text, c.fallback), c.want) << c.text;
}

class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(MakeDirs(root_ / "stacks")); }
  std::string stacks() const { return root_ / "stacks"; }
  void MakeStack(const std::string& name) {
    WriteText(stacks() + "/" + name + "/compose.yaml", "services: {}\n");
  }

  TempDir root_;
  FakeClock clock_;
  Manager m_{root_ / "stacks", clock_};
};

TEST_F(NamesTest, SkipsTakenAndReservedNames) {
  MakeStack("web");
  MakeStack("web-2");
  NameReservation held = m_.AllocateName("web-3", "");
  ASSERT_EQ(held.name(), "web-3");

  // "web" and "web-2" exist on disk and "web-3" is held, so the slug "web" lands on "web-4".
  NameReservation r = m_.AllocateName("Web", "app");
  EXPECT_EQ(r.name(), "web-4");
  // NextName reserves nothing, so it reports "web-5" while "web-4" is held, then "web-4" and
  // "web-3" as each reservation is released.
  EXPECT_EQ(m_.NextName("Web", "app"), "web-5");
  r.Release();
  EXPECT_EQ(m_.NextName("Web", "app"), "web-4");
  held.Release();
  EXPECT_EQ(m_.NextName("Web", "app"), "web-3");
}

TEST_F(NamesTest, PlainFileAndCaseTwinTakeTheName) {
  WriteText(stacks() + "/notes", "x");
  // A plain file takes the name just as a folder does.
  EXPECT_EQ(m_.NextName("Notes", ""), "notes-2");
  ASSERT_TRUE(MakeDirs(stacks() + "/Media"));
  EXPECT_EQ(m_.AllocateName("media", "").name(), "media-2");
  // A mixed-case fallback is reserved case-insensitively too.
  NameReservation a = m_.AllocateName("", "MyApp");
  // With empty text the fallback is used as it stands, keeping its capitals, but it is reserved
  // under its lower-case key, so "myapp" becomes "myapp-2".
  EXPECT_EQ(a.name(), "MyApp");
  EXPECT_EQ(m_.AllocateName("myapp", "").name(), "myapp-2");
}

TEST_F(NamesTest, ReserveNameRefusesTakenAndReservedNamesInAnyCase) {
  MakeStack("web");
  NameReservation held = m_.AllocateName("media", "");
  EXPECT_FALSE(m_.ReserveName("Web"));
  EXPECT_FALSE(m_.ReserveName("MEDIA"));
  // ReserveName takes the exact name without slugging and returns nullopt when any-case clashes
  // exist.
  auto mine = m_.ReserveName("My_App");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->name(), "My_App");
  EXPECT_FALSE(m_.ReserveName("my_app"));
  EXPECT_EQ(m_.NextName("", "my_app"), "my_app-2");
  mine->Release();
  EXPECT_TRUE(m_.ReserveName("my_app"));
}

TEST_F(NamesTest, BaseFallsBackToStack) {
  // "!!!" slugs to nothing; an empty fallback, or one that is not a valid name like "x.y" or
  // "../etc", makes the base "stack".
  EXPECT_EQ(m_.NextName("!!!", ""), "stack");
  EXPECT_EQ(m_.NextName("!!!", "x.y"), "stack");
  EXPECT_EQ(m_.NextName("  ", "../etc"), "stack");
}

TEST_F(NamesTest, ConcurrentAllocationsGetDifferentNames) {
  NameReservation a, b;
  // Both threads race for the same slug; tryReserve inserts into the shared set under its mutex,
  // so one thread gets "web" and the other "web-2".
  std::jthread t1([&] { a = m_.AllocateName("Web", ""); });
  std::jthread t2([&] { b = m_.AllocateName("Web", ""); });
  t1.join();
  t2.join();
  EXPECT_NE(a.name(), b.name());
  std::set<std::string> got{a.name(), b.name()};
  EXPECT_EQ(got, (std::set<std::string>{"web", "web-2"}));

  // While both are held a third gets web-3; once "web" is released it is free.
  EXPECT_EQ(m_.AllocateName("Web", "").name(), "web-3");
  (a.name() == "web" ? a : b).Release();
  EXPECT_EQ(m_.AllocateName("Web", "").name(), "web");
}

TEST_F(NamesTest, ManyThreadsNeverShareAName) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::vector<NameReservation>> held(kThreads);
  {
    // The jthreads join when this block ends, before held is read. Each thread only appends to its
    // own held[t], so no lock is needed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) held[t].push_back(m_.AllocateName("App", ""));
      });
    }
  }
  std::set<std::string> names;
  for (auto& list : held) {
    for (auto& r : list) names.insert(r.name());
  }
  // All 8 × 25 = 200 names must be distinct.
  EXPECT_EQ(names.size(), std::size_t{kThreads * kEach});
}

TEST_F(NamesTest, SecondReleaseKeepsAnotherHoldersReservation) {
  NameReservation first = m_.AllocateName("web", "");
  first.Release();
  NameReservation second = m_.AllocateName("web", "");
  ASSERT_EQ(second.name(), "web");
  // The second Release of "first" must not erase the key that "second" now holds.
  first.Release();  // late, repeated release of the old holder
  EXPECT_EQ(m_.NextName("web", ""), "web-2");
}

TEST_F(NamesTest, ReservationEndsWithItsObject) {
  { NameReservation r = m_.AllocateName("web", ""); }
  EXPECT_EQ(m_.NextName("web", ""), "web");
  NameReservation moved;
  {
    NameReservation r = m_.AllocateName("web", "");
    // Moving leaves r marked released, so its destruction at the end of the block keeps "web" held
    // by moved.
    moved = std::move(r);
  }
  EXPECT_EQ(m_.NextName("web", ""), "web-2");
}

TEST_F(NamesTest, ReorderStoresPositionAndTrimmedGroup) {
  MakeStack("a");
  MakeStack("b");
  MakeStack("c");
  State s;
  ASSERT_TRUE(m_.SaveState("a", s));
  ASSERT_TRUE(m_.SaveState("b", s));
  clock_.Advance(std::chrono::hours(1));

  // Positions count from 1 in list order, and the group is trimmed. "c" has no state.json, and the
  // callback returns its empty state unchanged, so none is created.
  ASSERT_TRUE(m_.Reorder({{"b", "  Media "}, {"a", ""}, {"c", "x"}}));
  auto a = m_.LoadState("a"), b = m_.LoadState("b");
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ((*b)->order, 1);
  EXPECT_EQ((*b)->group, "Media");
  // updated_at comes from the fake clock after the one-hour advance.
  EXPECT_EQ((*b)->updated_at, FormatStamp(clock_.Now()));
  EXPECT_EQ((*a)->order, 2);
  EXPECT_EQ((*a)->group, "");
  EXPECT_FALSE(PathExists(stacks() + "/c/state.json"));
}

TEST_F(NamesTest, ReorderStopsAtFirstError) {
  MakeStack("a");
  MakeStack("b");
  State s;
  ASSERT_TRUE(m_.SaveState("a", s));
  ASSERT_TRUE(m_.SaveState("b", s));
  // "a" is updated first, "../a" fails validation, and "b" is never reached.
  auto st = m_.Reorder({{"a", "g"}, {"../a", "g"}, {"b", "g"}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsInvalidName(st.error()));
  EXPECT_EQ((*m_.LoadState("a"))->order, 1);
  // "b" keeps the order it was saved with, 0.
  EXPECT_EQ((*m_.LoadState("b"))->order, 0);
}

}  // namespace
}  // namespace quorl::stack
