/*
 * Tests the FlagSet parser by building a fresh set for each case, parsing an argument list, and
 * comparing the exit status, the leftover arguments, the captured output and the parsed values.
 * Output goes to a StringWriter, so usage and error text are compared byte for byte. Separate
 * tests cover a set that defines -h itself, a replaced usage printer together with Set, IsSet and
 * Lookup, and a caller-defined FlagValue that collects repeats.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace quorl {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The set every case parses with, and the values it fills.
struct Fixture {
  // Declared before fs, so it is constructed first and destroyed last; the constructor body can
  // point fs at it, and it outlives the set that writes to it.
  StringWriter out;
  FlagSet fs{"dovuva"};
  // The six flags are defined in member initializers, so every Fixture has the same flags and
  // defaults; the Case fields below default to the same values.
  bool* v = fs.Bool("v", false, "print version and exit (alias)");
  bool* verbose = fs.Bool("verbose", false, "more output");
  std::string* listen = fs.String("listen", ":3567", "listen address");
  std::string* engine = fs.String("engine", "", "default engine (podman|appjail)");
  std::int64_t* n = fs.Int("n", 0, "how many");
  // The backquoted word in the usage becomes the type name in the listing ("-timeout limit") and
  // loses its quotes in the usage text, as kUsage shows.
  std::chrono::nanoseconds* timeout = fs.Duration("timeout", 10s, "time `limit`");
  Fixture() { fs.SetOutput(&out); }
};

// The expected default usage. Flags come in name order. Defaults equal to the zero value (false,
// "", 0) are not listed, the string default is quoted, and only the one-letter boolean -v stays on
// one line while -verbose wraps.
const char kUsage[] =
    "Usage of dovuva:\n"
    "  -engine string\n"
    "    \tdefault engine (podman|appjail)\n"
    "  -listen string\n"
    "    \tlisten address (default \":3567\")\n"
    "  -n int\n"
    "    \thow many\n"
    "  -timeout limit\n"
    "    \ttime limit (default 10s)\n"
    "  -v\tprint version and exit (alias)\n"
    "  -verbose\n"
    "    \tmore output\n";

// Each case gives argv, the expected exit status and leftover arguments, the printed error line,
// and the values expected after a successful parse.
TEST(FlagsTest, ParseTable) {
  struct Case {
    Args argv;
    int exit;
    Args rest;
    // Empty for success and help; for an error it is the exact line printed before the usage.
    std::string output;  // printed before the usage (the usage follows when not ok)
    // These defaults mirror the Fixture, so a case lists only the values it changes.
    bool v = false;
    bool verbose = false;
    std::string listen = ":3567";
    std::string engine = "";
    std::int64_t n = 0;
    std::chrono::nanoseconds timeout = 10s;
  } cases[] = {
      {{}, 0, {}, ""},
      {{"-v"}, 0, {}, "", true},
      {{"--v"}, 0, {}, "", true},
      {{"-v=false"}, 0, {}, "", false},
      {{"-v", "false"}, 0, {"false"}, "", true},  // a boolean takes no separate value
      {{"-verbose=1", "-v=T"}, 0, {}, "", true, true},
      {{"-listen", "127.0.0.1:1"}, 0, {}, "", false, false, "127.0.0.1:1"},
      {{"--listen=:80"}, 0, {}, "", false, false, ":80"},
      {{"-listen=a=b"}, 0, {}, "", false, false, "a=b"},
      {{"-listen", "-v"}, 0, {}, "", false, false, "-v"},  // the next argument is the value
      {{"-engine="}, 0, {}, ""},
      {{"-listen=:1", "-listen=:2"}, 0, {}, "", false, false, ":2"},  // the last repeat wins
      {{"-n", "0x10", "-timeout", "1m30s"}, 0, {}, "", false, false, ":3567", "", 16, 90s},
      {{"serve", "-v"}, 0, {"serve", "-v"}, ""},  // stops at the first non-flag
      {{"-v", "--", "-verbose"}, 0, {"-verbose"}, "", true},
      {{"-", "-v"}, 0, {"-", "-v"}, ""},  // a lone dash is an argument
      {{"-v", "x", "--", "y"}, 0, {"x", "--", "y"}, "", true},
      {{"-h"}, 0, {}, ""},
      {{"--help", "-v"}, 0, {"-v"}, ""},
      {{"-nope"}, 2, {}, "flag provided but not defined: -nope\n"},
      {{"-listen"}, 2, {}, "flag needs an argument: -listen\n"},
      {{"-n", "ten"}, 2, {}, "invalid value \"ten\" for flag -n: parse error\n"},
      {{"-n=99999999999999999999"},
       2,
       {},
       "invalid value \"99999999999999999999\" for flag -n: value out of range\n"},
      {{"-timeout=5"}, 2, {}, "invalid value \"5\" for flag -timeout: parse error\n"},
      {{"-v=maybe"}, 2, {}, "invalid boolean value \"maybe\" for -v: parse error\n", false},
      {{"---v"}, 2, {"---v"}, "bad flag syntax: ---v\n"},
      {{"-=x"}, 2, {"-=x"}, "bad flag syntax: -=x\n"},
  };
  // A new Fixture per case keeps the values and output of one case from reaching the next.
  for (const auto& c : cases) {
    Fixture f;
    auto got = f.fs.Parse(c.argv);
    std::string where = Join(c.argv, " ");
    EXPECT_EQ(got.exit_code(), c.exit) << where;
    EXPECT_EQ(f.fs.Args(), c.rest) << where;
    // On success nothing is printed; on help only the usage is printed, because help cases have an
    // empty output field.
    std::string want_out = got.ok() ? "" : c.output + kUsage;
    EXPECT_EQ(f.out.str(), want_out) << where;
    if (!got.ok()) {
      // A non-ok outcome with exit status 0 must be a help request, and any exit status 2 must not
      // be.
      EXPECT_EQ(got.help(), c.exit == 0) << where;
      EXPECT_EQ(IsHelpRequested(got.error), c.exit == 0) << where;
      if (c.exit == 2) {
        // The error's message is the printed line without its newline.
        EXPECT_EQ(got.error.message() + "\n", c.output) << where;
      }
      continue;
    }
    // Values are compared only after a successful parse.
    EXPECT_EQ(*f.v, c.v) << where;
    EXPECT_EQ(*f.verbose, c.verbose) << where;
    EXPECT_EQ(*f.listen, c.listen) << where;
    EXPECT_EQ(*f.engine, c.engine) << where;
    EXPECT_EQ(*f.n, c.n) << where;
    EXPECT_EQ(*f.timeout, c.timeout) << where;
  }
}

// When -h is defined by the set, it is an ordinary boolean that sets *h, while -help still gives
// kHelp. IsHelpRequested finds the request through ToStatus and through Error::Wrap, and rejects
// an unrelated error.
TEST(FlagsTest, HelpIsOrdinaryWhenDefined) {
  StringWriter out;
  FlagSet fs("tool");
  fs.SetOutput(&out);
  bool* h = fs.Bool("h", false, "host mode");
  auto got = fs.Parse({"-h", "-help"});
  EXPECT_EQ(got.kind, ParseOutcome::Kind::kHelp);  // -help is still the help request
  EXPECT_TRUE(*h);
  EXPECT_TRUE(IsHelpRequested(got.ToStatus().error()));
  EXPECT_TRUE(IsHelpRequested(Error::Wrap("passwd", got.error)));
  EXPECT_FALSE(IsHelpRequested(Error("flag provided but not defined: -x")));
}

// A replaced usage printer runs after the error line, in place of the default "Usage of" header
// and listing.
TEST(FlagsTest, CustomUsageAndSetTracking) {
  StringWriter out;
  FlagSet fs("dovuva");
  fs.SetOutput(&out);
  // The lambda captures fs by reference and writes through Output(), so its text lands in out just
  // like the error line.
  fs.SetUsage([&] {
    (void)fs.Output().Write("dovuva 0.4.3\n\nFlags:\n");
    fs.PrintDefaults();
  });
  std::string* listen = fs.String("listen", "", "listen address");
  bool* version = fs.Bool("version", false, "print version and exit");
  auto got = fs.Parse({"-bad"});
  EXPECT_EQ(got.exit_code(), 2);
  EXPECT_EQ(out.str(),
            "flag provided but not defined: -bad\n"
            "dovuva 0.4.3\n\nFlags:\n"
            "  -listen string\n    \tlisten address\n"
            "  -version\n    \tprint version and exit\n");

  // No output is set on fs2; the parse succeeds, so nothing is printed.
  FlagSet fs2;
  std::string* name = fs2.String("name", "x", "a\nsecond line");
  ASSERT_TRUE(fs2.Parse({"-name", "y"}).ok());
  EXPECT_TRUE(fs2.IsSet("name"));
  EXPECT_EQ(*name, "y");
  EXPECT_EQ(fs2.Lookup("name")->def_value, "x");
  // Each line of a multi-line usage is indented with "    \t", and the default follows the last
  // line.
  EXPECT_EQ(fs2.Defaults(), "  -name string\n    \ta\n    \tsecond line (default \"x\")\n");
  // Set changes a defined flag as a command-line value would; an unknown name fails with
  // kNotFound.
  EXPECT_TRUE(fs2.Set("name", "z"));
  EXPECT_EQ(*name, "z");
  EXPECT_TRUE(fs2.Set("nope", "z").error().Is(ErrorKind::kNotFound));
  (void)listen;
  (void)version;
}

// A caller-defined FlagValue receives every occurrence of its flag through Set.
TEST(FlagsTest, CustomValue) {
  // A list flag that collects every occurrence.
  struct ListValue : FlagValue {
    // Points at the caller's vector, which must outlive the set.
    std::vector<std::string>* items;
    explicit ListValue(std::vector<std::string>* p) : items(p) {}
    Status Set(std::string_view t) override {
      // Rejecting empty text makes "-add=" fail; the message then follows the parser's "invalid
      // value" prefix, as checked at the end of the test.
      if (t.empty()) return Fail("empty item", ErrorKind::kInvalid);
      items->emplace_back(t);
      return Ok();
    }
    // Also gives the default text; the list is empty when the flag is defined, so the listing
    // shows no "(default ...)".
    std::string String() const override { return Join(*items, ","); }
  };
  std::vector<std::string> items;
  StringWriter out;
  FlagSet fs("x");
  fs.SetOutput(&out);
  // Var takes ownership of the value object.
  fs.Var(std::make_unique<ListValue>(&items), "add", "an `item` to add");
  // Both the "-add a" and the "--add=b" forms reach Set, each appending one item.
  ASSERT_TRUE(fs.Parse({"-add", "a", "--add=b"}).ok());
  EXPECT_EQ(items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fs.Defaults(), "  -add item\n    \tan item to add\n");
  // The same set is parsed a second time; the error comes from ListValue::Set.
  auto got = fs.Parse({"-add="});
  EXPECT_EQ(got.error.message(), "invalid value \"\" for flag -add: empty item");
}

}  // namespace
}  // namespace quorl
