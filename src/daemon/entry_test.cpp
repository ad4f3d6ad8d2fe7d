/*
 * Tests the daemon's flag handling and mode choice: flags must land in their QUORL_* variables,
 * empty or unset variables must fall back to defaults, and help, errors and the version flag must
 * produce the right output and exit codes. The process environment is shared by every test, so the
 * fixture unsets all ten variables before and after each one. parse mirrors the daemon's steps of
 * define, parse, then write back, and skips the write-back when parsing stops early.
 */
#include "daemon/entry.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/io.h"

namespace quorl::daemon {
namespace {

// The variables of the ten string flags. SetUp and TearDown unset each one, so no test sees
// another's values.
const char* kVars[] = {"QUORL_LISTEN",        "QUORL_STACKS_DIR",  "QUORL_STORAGE_BASE",
                       "QUORL_ENGINE",        "QUORL_PODMAN_SOCKET", "QUORL_HOST_ADDR",
                       "QUORL_CATALOG_URL",   "QUORL_ALLOWED_HOSTS", "QUORL_AUTH",
                       "QUORL_TRUSTED_PROXY"};

class Entry : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) ::unsetenv(v);
  }
  void TearDown() override { SetUp(); }

  // Parses args as the daemon would and writes the flags back.
  int parse(const std::vector<std::string>& args, Writer* to = nullptr) {
    FlagSet fs("dovuva");
    DaemonFlags flags;
    defineDaemonFlags(fs, flags, to ? *to : err);
    auto outcome = fs.Parse(args);
    // When parsing stops early, the write-back is skipped and the environment stays untouched.
    // Here -h yields 0 and an undefined flag yields 2.
    if (!outcome.ok()) return outcome.exit_code();
    writeBackFlags(flags);
    return 0;
  }
  static std::string var(const char* name) {
    const char* v = std::getenv(name);
    // Returns "<unset>" so that an unset variable can be told apart from one set to empty, which
    // the checks on QUORL_ENGINE and on every variable need.
    return v ? v : "<unset>";
  }

  StringWriter err;
};

TEST_F(Entry, FlagsAreWrittenBackIntoTheEnvironment) {
  ::setenv("QUORL_LISTEN", ":9999", 1);
  ::setenv("QUORL_AUTH", "none", 1);
  // The flag overrides the ":9999" from the environment, and "-engine=" sets the engine explicitly
  // empty. QUORL_AUTH keeps its environment value "none", because that value became the flag's
  // default and was written back.
  ASSERT_EQ(parse({"--listen", "127.0.0.1:1", "-engine="}), 0);
  EXPECT_EQ(var("QUORL_LISTEN"), "127.0.0.1:1");
  EXPECT_EQ(var("QUORL_ENGINE"), "");
  EXPECT_EQ(var("QUORL_AUTH"), "none");
  EXPECT_EQ(var("QUORL_STACKS_DIR"), "/var/db/quorl/stacks");
  // Every variable exists afterwards, empty when its flag was empty.
  for (const char* v : kVars) EXPECT_NE(var(v), "<unset>") << v;
}

TEST_F(Entry, DefaultsWhenNothingIsSet) {
  ASSERT_EQ(parse({}), 0);
  EXPECT_EQ(var("QUORL_LISTEN"), ":3567");
  EXPECT_EQ(var("QUORL_STACKS_DIR"), "/var/db/quorl/stacks");
  ::setenv("QUORL_LISTEN", "", 1);
  ASSERT_EQ(parse({}), 0);
  EXPECT_EQ(var("QUORL_LISTEN"), ":3567");
}

TEST_F(Entry, HelpAndErrors) {
  EXPECT_EQ(parse({"-h"}), 0);
  EXPECT_TRUE(err.str().starts_with("dovuva 0.4.3\n\nUsage: quorld [flags]\n"));
  EXPECT_NE(err.str().find("default engine (podman|appjail)"), std::string::npos);
  EXPECT_NE(err.str().find("(default \":3567\")"), std::string::npos) << err.str();
  StringWriter again;
  EXPECT_EQ(parse({"-nope"}, &again), 2);
  EXPECT_NE(again.str().find("flag provided but not defined: -nope"), std::string::npos);
  // A failed parse wrote nothing back, so QUORL_LISTEN stays unset.
  EXPECT_EQ(var("QUORL_LISTEN"), "<unset>");
}

TEST_F(Entry, ModeChoice) {
  StringReader in("");
  StringWriter out, errw;
  // With --password-stdin and empty input, passwd fails with status 1 and a message prefixed by
  // the program name.
  EXPECT_EQ(Main({"dovuva", "passwd", "--stacks-dir", "/nonexistent/stacks", "--password-stdin"},
                 in, out, errw),
            1);
  EXPECT_EQ(errw.str(), "dovuva passwd: enter a password\n");

  StringWriter out2, err2;
  // Both of these calls end with status 1 and an error prefixed "quorl: ".
  EXPECT_EQ(Main({"/usr/local/bin/quorl", "anything"}, in, out2, err2), 1);
  EXPECT_TRUE(err2.str().starts_with("quorl: "));

  StringWriter out3, err3;
  EXPECT_EQ(Main({"dovuva", "ls"}, in, out3, err3), 1);
  EXPECT_TRUE(err3.str().starts_with("quorl: "));

  StringWriter out4, err4;
  EXPECT_EQ(Main({"dovuva", "-v"}, in, out4, err4), 0);
  EXPECT_EQ(out4.str(), "dovuva 0.4.3\n");
  // -v prints the version to out, returns 0 and writes no variables back.
  EXPECT_EQ(var("QUORL_LISTEN"), "<unset>");
}

}  // namespace
}  // namespace quorl::daemon
