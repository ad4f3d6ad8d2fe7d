// The managed block of nsmb.conf and the password scrambler.
#include "engine/podman/smb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "base/file.h"
#include "hostexec/fake_runner.h"

namespace quorl::podman {
namespace {

using hostexec::FakeRunner;

std::string testdata(const std::string& name) {
  const char* src = std::getenv("QUORL_SOURCE_DIR");
  auto text = ReadFile(std::string(src ? src : ".") + "/src/engine/podman/testdata/nsmb/" + name);
  EXPECT_TRUE(text) << name;
  return text ? *text : "";
}

class NsmbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nsmb-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/nsmb.conf";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Scrambles by prefixing the marker; counts its runs.
  NsmbConf conf() {
    return NsmbConf(path_, [this](const std::string& pw) -> Result<std::string> {
      ++scrambled_;
      return "$$1" + pw;
    });
  }
  std::string file() {
    auto t = ReadFile(path_);
    return t ? *t : "<missing>";
  }
  std::string dir_, path_;
  int scrambled_ = 0;
};

TEST_F(NsmbTest, StoresKeepTheAdministratorsTextAndMoveReStoredEntries) {
  ASSERT_TRUE(WriteFileAtomic(path_, testdata("admin.conf")));
  auto c = conf();
  ASSERT_TRUE(c.ensureSMBCredentials("nas", "alice", "secret-a"));
  EXPECT_EQ(file(), testdata("1-alice.conf"));
  ASSERT_TRUE(c.ensureSMBCredentials("nas", "alice", "secret-a2"));
  EXPECT_EQ(file(), testdata("2-alice-again.conf"));
  ASSERT_TRUE(c.ensureSMBCredentials("nas", "bob", "secret-b"));
  EXPECT_EQ(file(), testdata("3-bob.conf"));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::filesystem::directory_iterator(dir_)->path(), path_) << "no temporary file left";
}

TEST(NsmbText, BlockPlacement) {
  struct Case {
    std::string name, file, want;
  } cases[] = {
      {"empty file", "",
       "# >>> quorl-managed SMB credentials (do not edit inside) >>>\n"
       "# Managed by quorld: one [SERVER:USER] section per SMB volume/folder set.\n"
       "[NAS]\naddr=nas\n[NAS:ALICE]\npassword=$$1x\n"
       "# <<< quorl-managed SMB credentials <<<\n"},
      {"text after the block is kept",
       "[a]\n\n# >>> quorl-managed SMB credentials (do not edit inside) >>>\n"
       "  [OTHER:U]  \npassword=$$1o\n\n"
       "# <<< quorl-managed SMB credentials <<<\n\n[z]\nk=v\n",
       "[a]\n\n# >>> quorl-managed SMB credentials (do not edit inside) >>>\n"
       "# Managed by quorld: one [SERVER:USER] section per SMB volume/folder set.\n"
       "  [OTHER:U]  \npassword=$$1o\n[NAS]\naddr=nas\n[NAS:ALICE]\npassword=$$1x\n"
       "# <<< quorl-managed SMB credentials <<<\n[z]\nk=v\n"},
      {"a block without its end marker stays in the administrator's text",
       "# >>> quorl-managed SMB credentials (do not edit inside) >>>\n[NAS:ALICE]\n",
       "# >>> quorl-managed SMB credentials (do not edit inside) >>>\n[NAS:ALICE]\n\n"
       "# >>> quorl-managed SMB credentials (do not edit inside) >>>\n"
       "# Managed by quorld: one [SERVER:USER] section per SMB volume/folder set.\n"
       "[NAS]\naddr=nas\n[NAS:ALICE]\npassword=$$1x\n"
       "# <<< quorl-managed SMB credentials <<<\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withNsmbSection(c.file, "nas", "alice", "$$1x"), c.want) << c.name;
  }
}

TEST_F(NsmbTest, RefusalsComeBeforeTheScramblerAndLeaveTheFileAlone) {
  ASSERT_TRUE(WriteFileAtomic(path_, "[keep]\n"));
  auto c = conf();
  struct Case {
    std::string server, user, password, want;
  } cases[] = {
      {"nas", "alice", "a\rb", "smb: password must not contain a newline"},
      {"nas", "alice", "a\nb", "smb: password must not contain a newline"},
      {"nas", "alice", std::string("a\0b", 3), "smb: password must not contain a NUL character"},
      {"nas", "alice", std::string(129, 'p'),
       "smb: password must not be longer than 128 characters"},
      {"nas/x", "alice", "pw",
       "smb: invalid server \"nas/x\": letters, digits, dot, dash and underscore only"},
      {"", "alice", "pw",
       "smb: invalid server \"\": letters, digits, dot, dash and underscore only"},
      {"nas", "al ice", "pw",
       "smb: invalid username \"al ice\": letters, digits, dot, dash, underscore, @ and "
       "backslash only"},
      {"nas", "bob", "", "smb: no stored password for bob@nas -- enter one"},
  };
  for (const auto& k : cases) {
    auto st = c.ensureSMBCredentials(k.server, k.user, k.password);
    ASSERT_FALSE(st) << k.want;
    EXPECT_EQ(st.error().message(), k.want);
  }
  EXPECT_EQ(scrambled_, 0);
  EXPECT_EQ(file(), "[keep]\n");
  EXPECT_TRUE(c.ensureSMBCredentials("nas", "GUEST", "")) << "a guest needs no password";
  EXPECT_TRUE(c.ensureSMBCredentials("nas", "DOMAIN\\al.ice@x", std::string(128, 'p')));
  EXPECT_TRUE(c.hasSMBCredentials("NAS", "domain\\AL.ICE@X"));
  EXPECT_TRUE(c.ensureSMBCredentials("nas", "domain\\al.ice@x", "")) << "stored before";
  EXPECT_FALSE(c.hasSMBCredentials("nas", "bob"));
  EXPECT_FALSE(c.hasSMBCredentials("nas/x", "alice"));
}

TEST_F(NsmbTest, AFailedScrambleLeavesTheFileAsItWas) {
  ASSERT_TRUE(WriteFileAtomic(path_, "[keep]\n"));
  NsmbConf c(path_, [](const std::string&) -> Result<std::string> { return Fail("no tool"); });
  auto st = c.writeNsmbSection("nas", "alice", "pw");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no tool");
  EXPECT_EQ(file(), "[keep]\n");
}

TEST(Smbutil, PasswordGoesOnStandardInputNeverOnTheCommandLine) {
  FakeRunner runner;
  runner.Expect({"smbutil", "crypt"}, FakeRunner::Ok("$$1abcdef\n"));
  auto got = SmbutilScrambler(&runner)("s3cr3t pw");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "$$1abcdef");
  auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].stdin_data, "s3cr3t pw\n");
  EXPECT_TRUE(calls[0].kill_group);
}

// The real runner and the host stand-in: the password reaches the tool on its
// standard input and nowhere else.
TEST(Smbutil, TheStandInGetsThePasswordOnItsInput) {
  const char* src = std::getenv("QUORL_SOURCE_DIR");
  if (src == nullptr) GTEST_SKIP() << "QUORL_SOURCE_DIR is not set";
  char tmpl[] = "/tmp/smbutil-XXXXXX";
  std::string state = mkdtemp(tmpl);
  std::string path = std::string(src) + "/tests/fakes/bin:" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("QUORL_FAKE_STATE", state.c_str(), 1);
  auto got = SmbutilScrambler()("pa ss");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "$$17061207373");
  EXPECT_EQ(*ReadFile(state + "/calls"), "smbutil crypt\n");
  std::filesystem::remove_all(state);
}

TEST(Smbutil, FailuresAndUnexpectedOutput) {
  FakeRunner runner;
  runner.Expect({"smbutil", "crypt"}, FakeRunner::Ok("garbage\n"));
  runner.Expect({"smbutil", "crypt"}, FakeRunner::Exit(1, "smbutil: boom"));
  auto scramble = SmbutilScrambler(&runner);
  auto bad = scramble("pw");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "smbutil crypt returned unexpected format");
  auto failed = scramble("pw");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "smbutil crypt: exit status 1");
}

TEST(Smbutil, AHangingToolIsStoppedAfterFiveSeconds) {
  FakeClock clock;
  FakeRunner runner;
  runner.SetClock(&clock);
  FakeRunner::Reply slow = FakeRunner::Ok("$$1late\n");
  slow.delay = std::chrono::seconds(60);
  runner.Expect({"smbutil", "crypt"}, slow);
  auto fut = std::async(std::launch::async, [&] { return SmbutilScrambler(&runner, clock)("pw"); });
  ASSERT_TRUE(clock.WaitForTimers(2));  // the 5 s limit and the tool's run
  clock.Advance(std::chrono::seconds(5));
  auto got = fut.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrorKind::kDeadlineExceeded)) << got.error().message();
}

}  // namespace
}  // namespace quorl::podman
