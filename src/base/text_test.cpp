/*
 * Table-driven unit tests for the text helpers, plus a mutation test that feeds variants of a few
 * seed strings to the fuzz check CheckTextInput. Each table test loops over a local array of cases
 * and streams the input or expected text into the failure message, so a failing row can be told
 * apart from the others. The only state beyond a single case is the mutation test's pseudo-random
 * generator, which is local to that test and starts from a fixed value, so every run sees the same
 * inputs.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace quorl {
namespace {

using namespace std::chrono_literals;

TEST(QuoteTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\tb\nc\r", R"("a\tb\nc\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x98\xba", "\"caf\xc3\xa9 \xe2\x98\xba\""},  // printable UTF-8 kept
      {"\xff\xfe", R"("\xff\xfe")"},                                 // invalid bytes
      {"\xc3", R"("\xc3")"},                                         // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                         // encoded surrogate
      {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},                               // zero-width space
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},                       // private use plane
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                  // emoji
  };
  // The expected text is streamed rather than the input because it is already escaped, so a
  // failure prints readable text even when the input holds control or invalid bytes.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// The INT64_MIN and INT64_MAX rows check that the extremes format without overflow. INT64_MAX ns
// is 9223372036.854775807 s: 2562047 h is 9223369200 s, which leaves 2836 s, or 47 m 16 s. The
// minimum cannot be negated in int64, yet it must print the magnitude one nanosecond larger.
TEST(DurationTest, Format) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {2200us, "2.2ms"},
      {100ms, "100ms"},
      {1500ms, "1.5s"},
      {20s, "20s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {3h + 2min + 1s + 500ms, "3h2m1.5s"},
      {-1500ms, "-1.5s"},
      {-5ns, "-5ns"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(DurationTest, Parse) {
  struct Case {
    std::string in;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"1.5h", 90min},
      {"2h45m", 2h + 45min},
      {"300ms", 300ms},
      {"10us", 10us},
      {"10\xc2\xb5s", 10us},
      {"1ns", 1ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h1m1s1ms", 1h + 1min + 1s + 1ms},
      {"-2562047h47m16.854775808s", std::chrono::nanoseconds(INT64_MIN)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // ASSERT rather than EXPECT stops at the first failed parse, so *got is never read from an
    // error result.
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // "1" fails because a unit is required unless the text is exactly "0". "3000000h" overflows,
  // since 3e6 h is 1.08e19 ns and that exceeds INT64_MAX. "1h-1m" fails because a sign is only
  // allowed at the very start.
  for (std::string bad : {"", "-", "s", ".s", "1", "1x", "1.2.3s", "3000000h", "1h-1m", "--1s"}) {
    auto got = ParseDuration(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalid));
  }
  // An unknown unit gets its own message naming the unit, while text with no number at all gets
  // the generic invalid-duration message. Both carry kInvalid.
  EXPECT_EQ(ParseDuration("1x").error().message(), R"(time: unknown unit "x" in duration "1x")");
  EXPECT_EQ(ParseDuration("abc").error().message(), R"(time: invalid duration "abc")");
}

// 1min+1ns forces a fraction with leading zeros, "1m0.000000001s". 1234567890123ns becomes
// 20m34.567890123s, which exercises minutes and nine fractional digits together.
TEST(DurationTest, RoundTrip) {
  for (std::chrono::nanoseconds d :
       {std::chrono::nanoseconds(1ns), std::chrono::nanoseconds(999us),
        std::chrono::nanoseconds(1min + 1ns), std::chrono::nanoseconds(1234567890123ns),
        std::chrono::nanoseconds(-3h)})
    EXPECT_EQ(*ParseDuration(FormatDuration(d)), d);
}

TEST(RFC3339Test, Format) {
  // base is shared by the offset rows, which must print the same instant shifted into each
  // offset's wall time, crossing the day boundary for -07:30.
  SysTime base{std::chrono::seconds(1797058800)};  // 2026-12-12T07:00:00Z
  struct Case {
    SysTime t;
    std::chrono::seconds off;
    std::string want;
  } cases[] = {
      {base, 0s, "2026-12-12T07:00:00Z"},
      {base + 500ms, 0s, "2026-12-12T07:00:00.5Z"},
      {base + 123456789ns, 0s, "2026-12-12T07:00:00.123456789Z"},
      {base + 1us, 0s, "2026-12-12T07:00:00.000001Z"},
      {base, 2h, "2026-12-12T09:00:00+02:00"},
      {base, -(7h + 30min), "2026-12-11T23:30:00-07:30"},
      {SysTime{}, 0s, "1970-01-01T00:00:00Z"},
      {SysTime{} - 1s, 0s, "1969-12-31T23:59:59Z"},
      {SysTime{} - 500ms, 0s, "1969-12-31T23:59:59.5Z"},
      {SysTime{std::chrono::seconds(951782400)}, 0s, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t, c.off), c.want);
}

// The parse rows mirror the format rows. A fraction longer than nine digits is cut to nanoseconds,
// so .1234567891 gives 123456789ns.
TEST(RFC3339Test, Parse) {
  SysTime base{std::chrono::seconds(1797058800)};
  struct Case {
    std::string in;
    SysTime want;
    std::chrono::seconds off;
  } cases[] = {
      {"2026-12-12T07:00:00Z", base, 0s},
      {"2026-12-12t07:00:00z", base, 0s},
      {"2026-12-12T07:00:00.5Z", base + 500ms, 0s},
      {"2026-12-12T07:00:00.1234567891Z", base + 123456789ns, 0s},
      {"2026-12-12T09:00:00+02:00", base, 2h},
      {"2026-12-11T23:30:00-07:30", base, -(7h + 30min)},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339WithOffset(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->first, c.want) << c.in;
    EXPECT_EQ(got->second, c.off) << c.in;
  }
  for (std::string bad :
       {"", "2026-12-12", "2026-12-12 07:00:00Z", "2026-12-12T07:00:00", "2026-13-01T00:00:00Z",
        "2026-02-29T00:00:00Z", "2026-12-12T24:00:00Z", "2026-12-12T07:00:60Z",
        "2026-12-12T07:00:00.Z", "2026-12-12T07:00:00+0200", "2026-12-12T07:00:00Zjunk",
        "2026-12-12T07:00:00+24:00"}) {
    // The bad inputs cover a day that does not exist in a non-leap year, hour 24, second 60, an
    // empty fraction, an offset without a colon, trailing text and offset hour 24. Each must fail
    // rather than wrap.
    auto got = ParseRFC3339(bad);
    EXPECT_FALSE(got) << bad;
    // EXPECT_FALSE does not stop the loop, so this guard keeps error() from being read on a result
    // that unexpectedly succeeded.
    if (!got) {
      EXPECT_TRUE(got.error().Is(ErrorKind::kInvalid));
    }
  }
  // Exact equality after the round trip relies on system_clock ticks being no finer than a
  // nanosecond, since the formatter keeps at most nine fractional digits. The 5h45m offset checks
  // that non-whole-hour offsets survive.
  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339(now, 5h + 45min)), now);
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339Local(now)), now);
}

// ".." is kept at the front of relative paths, as in "a/../../b" -> "../b", but dropped at the
// root. "..." is an ordinary name, so ".../.." cleans to ".".
TEST(PathTest, Clean) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b", "a/b"},
      {"/", "/"},
      {"//", "/"},
      {"/abc/", "/abc"},
      {"a/./b", "a/b"},
      {".", "."},
      {"./", "."},
      {"/./", "/"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"a/b/../../..", ".."},
      {"abc/def/../../..", ".."},
      {"a/../../b", "../b"},
      {"/a/b/c/../../d", "/a/d"},
      {".../..", "."},
      {"a/.b/..c", "a/.b/..c"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// Empty elements are skipped before cleaning, so joining only empty elements yields "" rather than
// the "." that CleanPath("") would give.
TEST(PathTest, JoinBaseDir) {
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("/", "a"), "/a");
  EXPECT_EQ(JoinPath("a/", "/b/", "../c"), "a/c");
  EXPECT_EQ(JoinPath("", ""), "");
  // A single braced argument cannot match the variadic template, which needs at least two parts,
  // so these two calls use the vector overload.
  EXPECT_EQ(JoinPath({}), "");
  EXPECT_EQ(JoinPath({"x", "..", "..", "y"}), "../y");

  struct Case {
    std::string in, base, dir;
  } cases[] = {
      {"", ".", "."},   {"/", "/", "/"},         {"//", "/", "/"},
      {"a", "a", "."},  {"a/b", "b", "a"},       {"a/b/", "", "a/b"},
      {"/a", "a", "/"}, {"/a/b/c", "c", "/a/b"}, {"a//b//", "", "a/b"},
  };
  for (const auto& c : cases) {
    std::string base = c.base.empty() ? "b" : c.base;
    EXPECT_EQ(BaseName(c.in), base) << c.in;
    // DirName keeps everything before the last slash and cleans it, so a trailing slash, as in
    // "a/b/", makes the whole path the directory.
    EXPECT_EQ(DirName(c.in), c.dir) << c.in;
  }
  EXPECT_TRUE(IsAbsPath("/x"));
  EXPECT_FALSE(IsAbsPath("x/"));
}

TEST(GlobTest, Match) {
  struct Case {
    std::string pattern, name;
    bool match;
    bool bad = false;
  } cases[] = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "abc", true},
      {"a*", "ab/c", false},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^b-d]", "abc", false},
      {"ab[^e-g]", "abc", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"a?b",
       "a\xe2\x98\xba"
       "b",
       true},
      {"a[^a]b",
       "a\xe2\x98\xba"
       "b",
       true},
      {"a???b",
       "a\xe2\x98\xba"
       "b",
       false},
      {"a?b", "a/b", false},
      {"*x", "xxx", true},
      {"*.yml", "compose.yml", true},
      {"*.yml", "compose.yaml", false},
      {"[\\]a]", "]", true},
      {"[\\-]", "-", true},
      {"[x\\-]", "z", false},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "ab", false, true},
      {"a[", "x", false, true},
      {"a/b[", "x", false, true},
      {"*x[", "xxx", false, true},
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"\\", "a", false, true},
      {"a*b\\", "abc", false, true},
  };
  for (const auto& c : cases) {
    auto got = GlobMatch(c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(got) << c.pattern << " " << c.name;
      EXPECT_EQ(got.error().message(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(got) << c.pattern << " " << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.match) << c.pattern << " " << c.name;
    }
  }
}

// ReplaceAll("aaa", "a", "bb") gives six b's, one "bb" for each non-overlapping "a". TrimSuffix
// removes ".yml" only once.
TEST(StringsTest, SplitJoinTrim) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a,b,", ","), (V{"a", "b", ""}));
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split("a--b--c", "--"), (V{"a", "b", "c"}));
  EXPECT_EQ(Split("abc", ""), (V{"a", "b", "c"}));
  EXPECT_EQ(SplitN("a=b=c", "=", 2), (V{"a", "b=c"}));
  EXPECT_EQ(SplitN("a=b=c", "=", 0), V{});
  EXPECT_EQ(SplitN("abc", "", 2), (V{"a", "bc"}));
  EXPECT_EQ(Fields("  a \t b\n\nc  "), (V{"a", "b", "c"}));
  EXPECT_EQ(Fields(" \t "), V{});
  EXPECT_EQ(Join(V{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join(V{}, ","), "");
  EXPECT_EQ(Join(std::vector<std::string_view>{"x"}, ","), "x");

  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(Trim("xxaxbxx", "x"), "axb");
  EXPECT_EQ(TrimLeft("--a-", "-"), "a-");
  EXPECT_EQ(TrimRight("--a-", "-"), "--a");
  EXPECT_EQ(TrimPrefix("v1.2", "v"), "1.2");
  EXPECT_EQ(TrimPrefix("1.2", "v"), "1.2");
  EXPECT_EQ(TrimSuffix("a.yml.yml", ".yml"), "a.yml");
  EXPECT_TRUE(HasPrefix("abc", "ab"));
  EXPECT_FALSE(HasSuffix("abc", "ab"));
  EXPECT_TRUE(Contains("abc", "bc"));

  // Only ASCII letters change case, so the two-byte UTF-8 letter passes through unchanged.
  EXPECT_EQ(ToLower("AbC-\xc3\x89"), "abc-\xc3\x89");
  EXPECT_EQ(ToUpper("abc-1"), "ABC-1");
  EXPECT_TRUE(EqualFold("Podman", "pODMAN"));
  EXPECT_FALSE(EqualFold("a", "ab"));

  auto cut = Cut("key=value=x", "=");
  EXPECT_TRUE(cut.found);
  EXPECT_EQ(cut.before, "key");
  EXPECT_EQ(cut.after, "value=x");
  cut = Cut("novalue", "=");
  EXPECT_FALSE(cut.found);
  EXPECT_EQ(cut.before, "novalue");
  EXPECT_EQ(ReplaceAll("aaa", "a", "bb"), "bbbbbb");
  EXPECT_EQ(ReplaceAll("abab", "ab", ""), "");
}

// With base 10, underscores are syntax errors. With base 0, an underscore is allowed only between
// digits or right after a prefix ("0x_1"). "08" fails because a leading 0 selects octal. INT64_MIN
// parses although its magnitude is one larger than INT64_MAX.
TEST(NumbersTest, ParseInt) {
  struct Case {
    std::string in;
    int base;
    std::int64_t want;
    const char* err = nullptr;
  } cases[] = {
      {"0", 10, 0},
      {"-42", 10, -42},
      {"+7", 10, 7},
      {"9223372036854775807", 10, INT64_MAX},
      {"-9223372036854775808", 10, INT64_MIN},
      {"9223372036854775808", 10, 0, "value out of range"},
      {"99999999999999999999", 10, 0, "value out of range"},
      {"", 10, 0, "parse error"},
      {"-", 10, 0, "parse error"},
      {"12a", 10, 0, "parse error"},
      {" 1", 10, 0, "parse error"},
      {"1_000", 10, 0, "parse error"},
      {"0x1F", 0, 31},
      {"0o17", 0, 15},
      {"017", 0, 15},
      {"0b101", 0, 5},
      {"-0x10", 0, -16},
      {"1_000", 0, 1000},
      {"0x_1", 0, 1},
      {"1__0", 0, 0, "parse error"},
      {"_1", 0, 0, "parse error"},
      {"1_", 0, 0, "parse error"},
      {"08", 0, 0, "parse error"},
      {"ff", 16, 255},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.in, c.base);
    if (c.err) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.err) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(ParseUint("18446744073709551616"));
  // Unsigned parsing rejects any minus sign, even on zero-free input like "-1", rather than
  // wrapping.
  EXPECT_FALSE(ParseUint("-1"));
}

TEST(NumbersTest, FloatAndBool) {
  EXPECT_DOUBLE_EQ(*ParseFloat("1.5"), 1.5);
  EXPECT_DOUBLE_EQ(*ParseFloat("-2e3"), -2000);
  EXPECT_DOUBLE_EQ(*ParseFloat("+.25"), 0.25);
  EXPECT_FALSE(ParseFloat(""));
  EXPECT_FALSE(ParseFloat("1.5x"));
  EXPECT_FALSE(ParseFloat("+-1"));
  // A finite literal that overflows a double is reported as out of range, not parsed as infinity.
  EXPECT_EQ(ParseFloat("1e999").error().message(), "value out of range");
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  // Only the listed spellings are accepted, so mixed case like "tRUE" fails.
  for (std::string bad : {"", "yes", "tRUE", "2"}) EXPECT_FALSE(ParseBool(bad)) << bad;
}

}  // namespace
}  // namespace quorl

namespace quorl {
// Declared outside the unnamed namespace so that it names quorl::CheckTextInput from the fuzz
// source. Inside that namespace, it would declare a separate function that is never defined.
void CheckTextInput(std::string_view input);

namespace {

// Mutates a few seeds (byte flips, insertions, cuts) with a fixed seed and
// feeds every variant to the fuzz check.
TEST(TextFuzzTest, MutatedInputsKeepInvariants) {
  // Each seed is valid or nearly valid for one parser, so small edits land near that parser's edge
  // cases.
  const char* seeds[] = {
      "1h2m3.5s",
      "-1.5us",
      "2026-12-12T07:00:00.123+05:30",
      "0x_1F",
      "a/../../b//c/.",
      "[^a-c]*\\?x",
      "*[",
      "caf\xc3\xa9\t\x7f\xff",
      ".5\xc2\xb5s",
      "2000-02-29t23:59:59z",
  };
  // The alphabet draws on the tokens the parsers recognise, plus the two µ bytes, a 0xff invalid
  // byte and a newline. The array's terminating NUL is excluded by the sizeof minus one below.
  const char alphabet[] = "0123456789.:-+TZhmsnu\xc2\xb5/*?[]^\\ab_x\xff\n";
  // The generator is xorshift64 with a fixed non-zero start; a zero state would stay zero forever.
  // Ten seeds times 2000 rounds gives 20000 reproducible inputs per run.
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (const char* seed : seeds) {
    for (int round = 0; round < 2000; round++) {
      std::string s = seed;
      int edits = 1 + static_cast<int>(next() % 4);
      for (int e = 0; e < edits; e++) {
        char c = alphabet[next() % (sizeof alphabet - 1)];
        // When the string is empty, at is 0, so an insertion still works while replace and erase
        // are skipped.
        std::size_t at = s.empty() ? 0 : next() % s.size();
        switch (next() % 3) {
          case 0:
            if (!s.empty()) s[at] = c;
            break;
          case 1:
            s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c);
            break;
          default:
            // Between one and three bytes are removed, and std::string::erase clamps a count that
            // runs past the end.
            if (!s.empty()) s.erase(at, 1 + next() % 3);
            break;
        }
      }
      // CheckTextInput aborts the process on a broken invariant instead of recording a gtest
      // failure, so a failure here ends the whole test binary.
      CheckTextInput(s);
    }
  }
}

}  // namespace
}  // namespace quorl
