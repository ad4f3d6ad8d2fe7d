#include "engine/podman/notice.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace quorl::podman {
namespace {

using std::chrono::seconds;

// Moves the fake clock one second at a time, each step after the notice
// thread has gone back to sleep, so every tick is seen.
void tick(FakeClock& clock, int n) {
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(seconds(1));
  }
  ASSERT_TRUE(clock.WaitForTimers(1));
}

TEST(QuietNotice, SilentCommandGetsANoticeEvery15Seconds) {
  FakeClock clock;
  StringWriter out;
  StampedWriter w(out, clock);
  auto stop = quietNotice(w, "pulling nginx");
  tick(clock, 14);
  EXPECT_EQ(out.str(), "");
  tick(clock, 1);
  EXPECT_EQ(out.str(), "[quorl] still pulling nginx \u00b7 15s\n");
  tick(clock, 14);
  EXPECT_EQ(Split(out.str(), "\n").size(), 2u);
  tick(clock, 1);
  tick(clock, 10);  // 40 s in all
  stop();
  EXPECT_EQ(out.str(),
            "[quorl] still pulling nginx \u00b7 15s\n"
            "[quorl] still pulling nginx \u00b7 30s\n");
  stop();  // a second stop is harmless
}

TEST(QuietNotice, OutputResetsTheSilenceClock) {
  FakeClock clock;
  StringWriter out;
  StampedWriter w(out, clock);
  auto stop = quietNotice(w, "waiting");
  tick(clock, 10);
  ASSERT_TRUE(w.Write("progress\n"));
  tick(clock, 14);  // 24 s since start, 14 since output
  EXPECT_EQ(out.str(), "progress\n");
  tick(clock, 1);
  EXPECT_EQ(out.str(), "progress\n[quorl] still waiting \u00b7 25s\n");
  // The notice counts as a write for the next notice but not for the command.
  EXPECT_LT(w.lastCmdWrite(), w.lastWrite());
  stop();
  // Nothing is written after stop returned.
  clock.Advance(seconds(60));
  EXPECT_EQ(out.str(), "progress\n[quorl] still waiting \u00b7 25s\n");
}

TEST(QuietNotice, DroppingTheStopFunctionStopsTheThread) {
  FakeClock clock;
  StringWriter out;
  StampedWriter w(out, clock);
  { auto stop = quietNotice(w, "x"); }
  clock.Advance(seconds(30));
  EXPECT_EQ(out.str(), "");
}

TEST(HumanBytes, PullLines) {
  struct Case {
    std::int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},           {999, "999 B"},          {1000, "1 kB"},
               {999999, "1000 kB"},  {1000000, "1 MB"},       {25400000, "25 MB"},
               {1500000000, "1.5 GB"}, {999999999, "1000 MB"}};
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace quorl::podman
