/*
 * Tests Jailed against scripted sysctl replies and ReapShellByEnv in two ways: through a
 * FakeRunner that records calls, and against real processes spawned with and without a shell tag.
 * The live test runs once through the fake ps program and once through /proc, and checks that only
 * the tagged processes die.
 */
#include "engine/host.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/support.h"
#include "hostexec/fake_runner.h"

// spawnWith copies environ, so children inherit the test's environment plus the extra entries.
extern char** environ;

namespace quorl::engine {
namespace {

using hostexec::FakeRunner;

TEST(Jailed, ReadsTheHostSetting) {
#if !defined(__FreeBSD__)
  struct Case {
    FakeRunner::Reply reply;
    bool want;
  } cases[] = {
      {FakeRunner::Ok("1\n"), true},
      {FakeRunner::Ok("0\n"), false},
      {FakeRunner::Ok("yes\n"), false},
      {FakeRunner::Exit(1, "sysctl: unknown oid 'security.jail.jailed'\n"), false},
  };
  // A fresh FakeRunner per case, so each reply answers only its own expectation.
  for (auto& c : cases) {
    FakeRunner r;
    r.Expect({"sysctl", "-n", "security.jail.jailed"}, c.reply);
    EXPECT_EQ(Jailed(r), c.want);
  }
#endif
}

TEST(ReapShellByEnv, EmptyTagRunsNothing) {
  FakeRunner r;
  // Both the ps path (empty procDir) and the /proc path are tried; neither may run a command.
  ReapShellByEnv("", "", {"/bin/ps", &r, ""});
  ReapShellByEnv("", "", {"/bin/ps", &r, "/proc"});
  EXPECT_TRUE(r.Calls().empty());
}

TEST(ReapShellByEnv, AsksPsInsideTheJail) {
  FakeRunner r;
  // ps fails here, which ends the reap quietly; the test checks only the exact argument order,
  // with -J web placed before the -o columns.
  r.Expect({"/bin/ps", "-ax", "-e", "-J", "web", "-o", "pid=", "-o", "command="},
           FakeRunner::Exit(1, "ps: no such jail\n"));
  ReapShellByEnv("QUORL_SHELL=00", "web", {"/bin/ps", &r, ""});
  EXPECT_EQ(r.CommandLines().size(), 1u);
}

// Starts argv with extra environment entries; returns its pid.
pid_t spawnWith(std::vector<std::string> argv, std::vector<std::string> extraEnv) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (auto& e : extraEnv) env.push_back(e);
  std::vector<char*> a, en;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) en.push_back(s.data());
  en.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be an absolute path such as /bin/sh.
  if (posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), en.data()) != 0) return -1;
  return pid;
}

// Live processes (not zombies) whose environment holds the entry.
std::vector<pid_t> livingWithEnv(const std::string& entry) {
  std::vector<pid_t> out;
  for (const auto& d : std::filesystem::directory_iterator("/proc")) {
    std::string name = d.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream envf(d.path() / "environ");
    std::string env((std::istreambuf_iterator<char>(envf)), {});
    std::ifstream statf(d.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(statf)), {});
    auto close = stat.rfind(')');
    // The state letter in stat sits two characters after the last ")", because the command name in
    // parentheses may itself hold ")". Zombies still show in /proc until waited for, so they are
    // skipped to keep killed children from counting as alive.
    bool zombie = close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
    if (zombie) continue;
    // Matching a NUL-bounded needle, with a NUL prefixed to env so the first entry is bounded too,
    // stops a tag that is only part of a longer entry from matching.
    std::string needle = std::string(1, '\0') + entry + '\0';
    if (('\0' + env).find(needle) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// Through the stand-in of FreeBSD's ps and through /proc: a tagged process
// tree dies, an untagged process and a process tagged for another session
// live on.
class ReapKills : public testing::TestWithParam<bool> {};

TEST_P(ReapKills, TheTaggedTreeAndNothingElse) {
  const char* src = std::getenv("QUORL_SOURCE_DIR");
  // QUORL_SOURCE_DIR, when set, overrides the source folder fixed at build time.
  std::string root = src ? src : QUORL_TEST_SOURCE_DIR;
  ReapHost host;
  host.psPath = root + "/tests/fakes/bin/ps";
  // The parameter chooses the listing: true reads /proc, false runs the fake ps.
  host.procDir = GetParam() ? "/proc" : "";
  char tmpl[] = "/tmp/reap-XXXXXX";
  std::string state = mkdtemp(tmpl);
  // The fakes get a fresh temporary folder for their state, removed at the end of the test.
  setenv("QUORL_FAKE_STATE", state.c_str(), 1);

  std::string tag = NewShellEnv();
  std::string other = NewShellEnv();
  // Three tagged processes: the shell and its two sleeps. The trailing ":" gives the shell one
  // more command after the second sleep, so it runs that sleep as a child and stays a process of
  // its own.
  pid_t tree = spawnWith({"/bin/sh", "-c", "sleep 300 & sleep 300; :"}, {tag});
  pid_t bystander = spawnWith({"/bin/sleep", "300"}, {});
  pid_t neighbour = spawnWith({"/bin/sleep", "300"}, {other});
  ASSERT_GT(tree, 0);
  ASSERT_GT(bystander, 0);
  ASSERT_GT(neighbour, 0);
  // The shell has started both sleeps once three tagged processes show.
  for (int i = 0; i < 500 && livingWithEnv(tag).size() < 3; ++i) usleep(10000);
  ASSERT_EQ(livingWithEnv(tag).size(), 3u);

  ReapShellByEnv(tag, "", host);

  int status = 0;
  // Waiting on the shell reaps it and shows it died of SIGKILL rather than exiting.
  ASSERT_EQ(waitpid(tree, &status, 0), tree);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // The sleeps are not children of the test, so their disappearance is polled for instead of
  // waited on.
  for (int i = 0; i < 500 && !livingWithEnv(tag).empty(); ++i) usleep(10000);
  EXPECT_TRUE(livingWithEnv(tag).empty());
  // Signal 0 only checks that the process still exists.
  EXPECT_EQ(kill(bystander, 0), 0);
  EXPECT_EQ(kill(neighbour, 0), 0);
  kill(bystander, SIGKILL);
  kill(neighbour, SIGKILL);
  waitpid(bystander, nullptr, 0);
  waitpid(neighbour, nullptr, 0);
  std::filesystem::remove_all(state);
}

}  // namespace
// Suffixes the test names with Proc or Ps after the parameter.
INSTANTIATE_TEST_SUITE_P(PsAndProc, ReapKills, testing::Bool(),
                         [](const auto& info) { return info.param ? "Proc" : "Ps"; });

}  // namespace quorl::engine
