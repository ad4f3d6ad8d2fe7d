/*
 * Table tests for the engine helpers, a test of the watch hook and a test of the host platform
 * string. They are followed by a seeded mutation run that feeds edited logs and listings to
 * CheckSupportInput, which aborts when a reader breaks its contract.
 */
#include "engine/support.h"

#include <gtest/gtest.h>

#include "engine/platform.h"
#include "engine/watch.h"

namespace quorl::engine {
namespace {

// 999999 shows the unit is picked before rounding, and INT64_MAX shows the top unit is reached
// without overflow.
TEST(HumanBytes, Table) {
  struct Case {
    std::int64_t n;
    const char* want;
  } cases[] = {
      {-5, "-5B"},          {0, "0B"},          {999, "999B"},
      {1000, "1.0kB"},      {999999, "1000.0kB"}, {1000000, "1.0MB"},
      {1536000, "1.5MB"},   {1234567890, "1.2GB"}, {INT64_MAX, "9.2EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.n), c.want) << c.n;
}

TEST(CrashedInLog, Table) {
  struct Case {
    const char* log;
    bool want;
  } cases[] = {
      {"[s6] Service 'app' crashed with exit code 1", true},
      {"ok\n[s6] Service 'app' crashed (Signal: 15)\n", false},
      {"[s6] Service 'app' crashed (Signal: 2)", false},
      {"Service 'app' crashed", false},  // no "] " before Service
      {"[x] Service 'app' stopped", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CrashedInLog(c.log), c.want) << c.log;
}

// Lines are trimmed, so CRLF endings and surrounding blanks disappear. The last matching line
// wins, and a msg="..." member replaces the whole line with its unescaped text.
TEST(CrashReason, Table) {
  struct Case {
    std::string log;
    std::string want;
  } cases[] = {
      {"starting\nall fine\n", ""},
      {"Error: first\n  FATAL: second  \nok\n", "FATAL: second"},
      {"[s6] error in supervisor\nreal error here", "real error here"},
      {"[s6] error in supervisor\n", ""},
      {"[x] Service 'a' error\n", ""},
      {R"(time=1 level=error msg="cannot open \"db\": denied" err=x)", R"(cannot open "db": denied)"},
      {R"(level=error msg="path C:\\x")", R"(path C:\\x)"},
      {"\r\npanic: boom\r\n", "panic: boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(CrashReason(c.log), c.want) << c.log;
}

// 200 bytes pass unchanged, while 201 bytes become the first 199 plus "…".
TEST(CrashReason, LongReasonsAreCutWithAnEllipsis) {
  std::string exact = "error " + std::string(194, 'x');
  ASSERT_EQ(exact.size(), 200u);
  EXPECT_EQ(CrashReason(exact), exact);
  std::string longer = exact + "y";
  EXPECT_EQ(CrashReason(longer), longer.substr(0, 199) + "…");
}

// A cut must never split a multi-byte character: that gave invalid UTF-8 in
// JSON and state files.
TEST(CrashReason, CutKeepsWholeCharacters) {
  // "error " (6 bytes) then two-byte characters: byte 199 falls inside one.
  std::string log = "error ";
  // That is 6 + 240 = 246 bytes, so the cut is reached with byte 199 inside an "é".
  for (int i = 0; i < 120; ++i) log += "é";
  std::string got = CrashReason(log);
  ASSERT_TRUE(got.ends_with("…"));
  std::string body = got.substr(0, got.size() - 3);
  EXPECT_EQ(body.size(), 198u);
  EXPECT_EQ(body, log.substr(0, 198));
  // Invalid bytes in the log come out as U+FFFD, never raw.
  EXPECT_EQ(CrashReason("error \xff here"), "error \xEF\xBF\xBD here");
}

// 12 bytes of prefix plus 16 hex digits. Two draws agree only with chance 2^-64.
TEST(ShellTag, NewShellEnvIsSixteenHexDigits) {
  std::string a = NewShellEnv(), b = NewShellEnv();
  ASSERT_EQ(a.size(), 12u + 16u);
  EXPECT_TRUE(a.starts_with("QUORL_SHELL="));
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 12), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(PidsWithEnv, PicksWholeTagFieldsAboveOne) {
  const std::string tag = "QUORL_SHELL=0123456789abcdef";
  std::string listing =
      "    1 /sbin/init " + tag + "\n"
      "   42 /bin/sh HOME=/root " + tag + " TERM=xterm\n"
      "   43 sleep 10 " + tag + "x\n"
      "   44 sleep 10 X" + tag + "\n"
      "   45\n"
      "  abc sh " + tag + "\n"
      "   46 sh " + tag + " " + tag + "\n"
      "    0 kernel " + tag + "\n";
  EXPECT_EQ(PidsWithEnv(listing, tag), (std::vector<std::int64_t>{42, 46}));
  EXPECT_TRUE(PidsWithEnv(listing, "").empty());
}

TEST(WatchHook, StartedCallsTheHookWithStop) {
  int stops = 0;
  StopFunc got;
  // The hook receives the stop function itself; nothing stops until whoever holds it calls it.
  auto ctx = WithWatchHook(Context::Background(), [&](StopFunc stop) { got = std::move(stop); });
  auto child = Context::WithCancel(ctx);
  // The hook set on the parent context is still found from a child context.
  WatchStarted(child, [&] { ++stops; });
  ASSERT_TRUE(got);
  EXPECT_EQ(stops, 0);
  got();
  EXPECT_EQ(stops, 1);
}

TEST(WatchHook, WithoutHookNothingHappens) {
  int stops = 0;
  WatchStarted(Context::Background(), [&] { ++stops; });
  // Neither a background nor a null context calls the stop function.
  WatchStarted(nullptr, [&] { ++stops; });
  EXPECT_EQ(stops, 0);
}

TEST(Platform, DerivedFromTheRunningSystem) {
  const std::string& p = HostPlatform();
#if defined(__FreeBSD__) && defined(__x86_64__)
  EXPECT_EQ(p, "freebsd/amd64");
#elif defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(p, "linux/amd64");
#endif
  // Only two platforms are checked exactly; everywhere else just the "os/arch" shape is checked.
  EXPECT_NE(p.find('/'), std::string::npos);
}

}  // namespace
}  // namespace quorl::engine

#include <random>

namespace quorl::engine {
void CheckSupportInput(std::string_view input);
namespace {

// Mutated logs and listings never give an invalid or over-long reason, nor
// process 0 or 1.
TEST(SupportFuzz, MutatedInputs) {
  // Each of the 80 repeats adds é (2 bytes), € (3 bytes) and an escaped quote, which is 6 bytes
  // once unescaped. That makes about 480 bytes of reason, so the cut path is always exercised.
  std::string longLine = "level=error msg=\"";
  for (int i = 0; i < 80; ++i) longLine += "\xC3\xA9\xE2\x82\xAC\\\"";
  longLine += "\"\n";
  const std::vector<std::string> seeds = {
      "[s6] Service 'app' crashed with exit code 1\nFATAL: disk full\n" + longLine,
      "    1 init QUORL_SHELL=0123456789abcdef\n   42 sh QUORL_SHELL=0123456789abcdef\n",
  };
  // The fixed seed makes every run edit the same way.
  std::mt19937 rng(777);
  for (const auto& seed : seeds) {
    CheckSupportInput(seed);
    for (int i = 0; i < 3000; ++i) {
      std::string s = seed;
      int edits = 1 + static_cast<int>(rng() % 6);
      for (int e = 0; e < edits && !s.empty(); ++e) {
        std::size_t at = rng() % s.size();
        // Each edit replaces one byte, deletes 1 to 4 bytes, or inserts one of eight bytes. Those
        // bytes hit line breaks, quotes, escapes, field blanks, digits and UTF-8 lead bytes; the
        // eighth is the literal's terminating NUL.
        switch (rng() % 3) {
          case 0: s[at] = static_cast<char>(rng() % 256); break;
          case 1: s.erase(at, 1 + rng() % 4); break;
          default: s.insert(at, 1, "\n\"\\ 0\xC3\xE2"[rng() % 8]); break;
        }
      }
      CheckSupportInput(s);
    }
  }
}

}  // namespace
}  // namespace quorl::engine
