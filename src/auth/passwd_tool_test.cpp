/*
 * Tests of the passwd tool run through runPasswdWith, with a scripted terminal, a cheap hasher and
 * a fresh temporary directory for each Tool. Each test passes flags and stdin text, then checks
 * what the tool printed. It then reopens the account file through a separate AuthStore to see what
 * landed on disk: the user, whether a password matches, the sessions, the activity list, and any
 * files removed or moved aside next to it.
 */
#include "auth/passwd_tool.h"

#include <gtest/gtest.h>

#include <deque>

#include "auth/test_support.h"
#include "base/file.h"
#include "base/flags.h"

namespace quorl::auth {
namespace {

// Stands in for the terminal. ReadHidden writes the prompt and a newline to out, so tests can
// check the exact prompts, then hands back the queued lines in order.
class FakeTerminal : public PasswdTerminal {
 public:
  bool IsTerminal() override { return tty; }
  Result<std::string> ReadHidden(Writer& out, std::string_view prompt) override {
    (void)out.Write(prompt);
    (void)out.Write("\n");
    // Running out of lines is reported as a kEof failure, not as an empty password.
    if (lines.empty()) return Fail("EOF", ErrorKind::kEof);
    std::string l = lines.front();
    lines.pop_front();
    return l;
  }
  bool tty = true;
  std::deque<std::string> lines;
};

// One tool setting. root is "<tmp>/q", with the stacks directory inside it, and auth.json sits in
// root, the parent of stacks. Members are built in declaration order, so tmp must come before root
// and stacks, which derive from it.
struct Tool {
  testing::TempDir tmp;
  std::string root = tmp.str() + "/q";
  std::string stacks = root + "/stacks";
  FakeTerminal term;
  StringWriter out;

  // Creates stacks so the tool finds an existing directory and prints no warning; a test that
  // wants the warning reassigns stacks after this.
  Tool() { EXPECT_TRUE(MakeDirs(stacks)); }
  Status run(std::vector<std::string> args, std::string input = "") {
    StringReader in(std::move(input));
    // Each run names the fixture's stacks directory first, so the tool works on root/auth.json;
    // later flags in args still follow it.
    args.insert(args.begin(), {"--stacks-dir", stacks});
    return runPasswdWith(in, args, out, term, testing::cheapHasher());
  }
  // A new store for each call reads the file as another process would, independent of the tool's
  // own store.
  AuthStore store() { return AuthStore(root + "/auth.json", RealClock(), testing::cheapHasher()); }
};

TEST(Passwd, StdinCreatesTheFirstAccount) {
  Tool t;
  ASSERT_TRUE(WriteFileAtomic(t.root + "/setup-code", "ABCD-EFGH-JKLM\n", 0600));
  // The password keeps its trailing space but loses the "\r\n", and the text after the first line
  // is never read.
  auto st = t.run({"--password-stdin"}, "s3cret pw \r\nignored");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(t.out.str(),
            "Password set for admin in " + t.root + "/auth.json; every browser is signed out.\n");
  auto s = t.store();
  EXPECT_TRUE(s.checkPassword("admin", "s3cret pw "));
  auto f = s.read();
  ASSERT_EQ(f->activity.size(), 1u);
  EXPECT_EQ(f->activity[0].kind, "setup");
  EXPECT_EQ(f->activity[0].addr, "host");
  EXPECT_FALSE(PathExists(t.root + "/setup-code"));
}

TEST(Passwd, KeepsOrChangesTheUserAndEndsEverySession) {
  Tool t;
  auto s = t.store();
  // An existing account with a live session, to show the tool keeps the user name and ends the
  // session.
  ASSERT_TRUE(s.setAccount("boss", "old", "", "1.2.3.4", false));
  ASSERT_TRUE(s.newSession("browser", "1.2.3.4"));
  ASSERT_TRUE(t.run({"--password-stdin"}, "new\n"));
  auto f = t.store().read();
  EXPECT_EQ(f->user, "boss");
  EXPECT_TRUE(f->sessions.empty());
  EXPECT_EQ(f->activity.back().kind, "password");
  EXPECT_EQ(f->seenAddrs, std::vector<std::string>{"1.2.3.4"}) << "seen addresses untouched";

  // The padded name is trimmed, so the account becomes "chief".
  ASSERT_TRUE(t.run({"--user", "  chief  ", "--password-stdin"}, "newer\n"));
  f = t.store().read();
  EXPECT_EQ(f->user, "chief");
  EXPECT_EQ(f->activity.back().text, "User name changed to chief, password set");
}

TEST(Passwd, Terminal) {
  Tool t;
  t.term.lines = {"one", "two"};
  // The single-dash form of the flag is accepted; the two differing entries leave no file at all.
  auto st = t.run({"-user", "admin"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the two passwords differ; nothing changed");
  EXPECT_EQ(t.out.str(), "New password for admin: \nAgain: \n");
  EXPECT_FALSE(PathExists(t.root + "/auth.json"));

  t.term.lines = {"same", "same"};
  ASSERT_TRUE(t.run({}));
  EXPECT_TRUE(t.store().checkPassword("admin", "same"));

  // A non-terminal stdin without --password-stdin is refused before any prompt.
  t.term.tty = false;
  st = t.run({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no terminal to ask on: use --password-stdin");
}

TEST(Passwd, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string input, err;
  };
  std::vector<Case> cases = {
      {{"--password-stdin"}, "", "enter a password"},
      {{"--password-stdin"}, "\r\n", "enter a password"},
      {{"--password-stdin"}, std::string(73, 'x') + "\n", "the password can have at most 72 bytes"},
      {{"--password-stdin", "--user", "a\tb\x01"},
       "pw\n",
       "choose a user name (up to 64 characters)"},
  };
  for (const auto& c : cases) {
    // A fresh Tool for each case, so no case sees the file or output of another.
    Tool t;
    auto st = t.run(c.args, c.input);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
    EXPECT_FALSE(PathExists(t.root + "/auth.json"));
  }
}

TEST(Passwd, UsageAndFlagErrors) {
  Tool t;
  auto help = t.run({"--help"});
  ASSERT_FALSE(help);
  EXPECT_TRUE(IsHelpRequested(help.error()));
  const std::string usage = t.out.str();
  EXPECT_TRUE(
      usage.starts_with("Usage: quorld passwd [flags]\n\nSets the web UI's user name and "
                        "password and signs every browser out.\n\nFlags:\n  "
                        "-password-stdin\n    \tread the password from stdin (one line) "
                        "instead of asking\n"))
      << usage;
  EXPECT_NE(usage.find("  -stacks-dir string\n    \tthe daemon's stacks directory (its parent "
                       "holds auth.json) (default \""),
            std::string::npos);
  EXPECT_NE(usage.find("  -user string\n    \tuser name (default: keep the current one, or "
                       "admin)\n"),
            std::string::npos);

  // A second Tool, so its output holds only the flag error and usage, not the help text from the
  // run above.
  Tool u;
  auto bad = u.run({"--nope"});
  ASSERT_FALSE(bad);
  EXPECT_FALSE(IsHelpRequested(bad.error()));
  EXPECT_NE(u.out.str().find("flag provided but not defined: -nope"), std::string::npos);
  EXPECT_NE(u.out.str().find("Usage: quorld passwd [flags]"), std::string::npos);
}

TEST(Passwd, MissingStacksDirectoryWarnsAndWritesBesideIt) {
  Tool t;
  // Reassigned after the constructor, so this directory is never created; run reads stacks at call
  // time.
  t.stacks = t.tmp.str() + "/new/stacks";
  ASSERT_TRUE(t.run({"--password-stdin"}, "pw\n"));
  EXPECT_TRUE(t.out.str().starts_with("warning: " + t.stacks +
                                      " does not exist; if quorld keeps its stacks elsewhere, run "
                                      "this again with --stacks-dir\n"));
  // The file still goes to the parent of the missing directory, which the tool creates.
  EXPECT_TRUE(PathExists(t.tmp.str() + "/new/auth.json"));
}

// A damaged account file used to lock the owner out for good.
TEST(Passwd, DamagedFileIsKeptAsideOnlyWithReset) {
  Tool t;
  // Valid JSON whose user field is not a string, so the store cannot read it as an account.
  ASSERT_TRUE(WriteFileAtomic(t.root + "/auth.json", "{\"user\": 42}", 0600));
  auto st = t.run({"--password-stdin"}, "pw\n");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find(t.root + "/auth.json: "), std::string::npos);
  EXPECT_NE(st.error().message().find("--reset"), std::string::npos) << st.error().message();

  // A refused password moves nothing.
  ASSERT_FALSE(t.run({"--password-stdin", "--reset"}, "\n"));
  EXPECT_EQ(*ReadFile(t.root + "/auth.json"), "{\"user\": 42}");

  // With --reset and an accepted password, the damaged file is renamed aside and a new account is
  // written.
  ASSERT_TRUE(t.run({"--password-stdin", "--reset"}, "pw\n"));
  EXPECT_NE(t.out.str().find("Moved the damaged " + t.root + "/auth.json aside to " + t.root +
                             "/auth.json.damaged-"),
            std::string::npos)
      << t.out.str();
  EXPECT_TRUE(t.store().checkPassword("admin", "pw"));
  // Exactly one aside copy must exist, byte for byte the original.
  int kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(t.root)) {
    if (e.path().filename().string().starts_with("auth.json.damaged-")) {
      kept++;
      EXPECT_EQ(*ReadFile(e.path().string()), "{\"user\": 42}");
    }
  }
  EXPECT_EQ(kept, 1);
}

}  // namespace
}  // namespace quorl::auth
