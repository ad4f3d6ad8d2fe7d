#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "base/text.h"
#include "hostexec/runner.h"

namespace quorl::hostexec {
namespace {

using namespace std::chrono_literals;

// Collects output and lets the test wait until a whole line has arrived.
class LineWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    buf_ += data;
    cv_.notify_all();
    return Ok();
  }
  std::string WaitLine() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return buf_.find('\n') != std::string::npos; });
    return buf_.substr(0, buf_.find('\n'));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
};

class FailingWriter : public Writer {
 public:
  Status Write(std::string_view) override { return Fail("disk full", ErrorKind::kIo); }
};

// A descriptor that becomes readable when the process ends.
int pidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool endsWithin(int pidfd, std::chrono::milliseconds limit) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

ContextPtr bg() { return Context::Background(); }

TEST(OsRunnerTest, OutputKeepsStdoutWithNonZeroExit) {
  auto got = Default().Output(bg(), "sh", {"-c", "printf 'partial\\n'; echo lost >&2; exit 1"});
  EXPECT_EQ(got.data, "partial\n");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status.error().message(), "exit status 1");
  EXPECT_EQ(ExitStatus(got.status.error()), 1);
}

TEST(OsRunnerTest, RunOutcomes) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;  // "" for success
    std::optional<int> status;
    ErrorKind kind = ErrorKind::kNone;
  } cases[] = {
      {"true", {}, "", std::nullopt},
      {"sh", {"-c", "exit 3"}, "exit status 3", 3},
      {"sh", {"-c", "echo ignored; echo ignored >&2"}, "", std::nullopt},
      {"sh", {"-c", "kill -TERM $$"}, "signal: terminated", std::nullopt},
      {"no-such-program-quorl",
       {},
       R"(exec: "no-such-program-quorl": executable file not found in $PATH)",
       std::nullopt,
       ErrorKind::kNotFound},
      {"/nonexistent/program",
       {},
       "fork/exec /nonexistent/program: No such file or directory",
       std::nullopt,
       ErrorKind::kNotFound},
  };
  for (const auto& c : cases) {
    auto st = Default().Run(bg(), c.name, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(ExitStatus(st.error()), c.status) << c.error;
    if (c.kind != ErrorKind::kNone) {
      EXPECT_TRUE(st.error().Is(c.kind)) << c.error;
    }
  }
}

TEST(OsRunnerTest, CombinedOutputInterleaves) {
  auto got = Default().CombinedOutput(bg(), "sh", {"-c", "echo a; echo b >&2; echo c"});
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.data, "a\nb\nc\n");
}

TEST(OsRunnerTest, ArgumentsPassVerbatim) {
  // No shell is involved: quotes, globs and variables reach the program as is.
  auto got = Default().Output(bg(), "printf", {"%s|", "a b", "*", "$HOME", "'q'", ""});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.data, "a b|*|$HOME|'q'||");
}

TEST(OsRunnerTest, Environment) {
  ::setenv("QUORL_RUNNER_TEST", "inherited", 1);
  StringWriter out;
  Options opts;
  opts.Stdout = &out;
  ASSERT_TRUE(Default().RunOpts(bg(), opts, "sh", {"-c", "echo \"$QUORL_RUNNER_TEST\""}));
  EXPECT_EQ(out.str(), "inherited\n");

  StringWriter empty;
  opts.Stdout = &empty;
  opts.Env = std::vector<std::string>{};
  ASSERT_TRUE(Default().RunOpts(bg(), opts, "/usr/bin/env", {}));
  EXPECT_EQ(empty.str(), "");

  StringWriter only;
  opts.Stdout = &only;
  opts.Env = std::vector<std::string>{"A=1", "B=two words"};
  ASSERT_TRUE(Default().RunOpts(bg(), opts, "/usr/bin/env", {}));
  EXPECT_EQ(only.str(), "A=1\nB=two words\n");
  ::unsetenv("QUORL_RUNNER_TEST");
}

TEST(OsRunnerTest, DirectoryAndStdin) {
  auto dir = std::filesystem::temp_directory_path() / ("hostexec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  StringWriter out;
  Options opts;
  opts.Dir = dir.string();
  opts.Stdout = &out;
  ASSERT_TRUE(Default().RunOpts(bg(), opts, "pwd", {}));
  EXPECT_EQ(out.str(), dir.string() + "\n");

  opts.Dir = (dir / "missing").string();
  auto st = Default().RunOpts(bg(), opts, "pwd", {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kNotFound)) << st.error().message();
  std::filesystem::remove_all(dir);

  // A megabyte through cat both ways: neither side may block the other.
  std::string big(1 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = '\n';
  StringReader in(big);
  StringWriter echoed;
  Options copy;
  copy.Stdin = &in;
  copy.Stdout = &echoed;
  ASSERT_TRUE(Default().RunOpts(bg(), copy, "cat", {}));
  EXPECT_EQ(echoed.str(), big);

  // A program that never reads its input still finishes cleanly.
  StringReader unread(big);
  Options ignore;
  ignore.Stdin = &unread;
  EXPECT_TRUE(Default().RunOpts(bg(), ignore, "true", {}));
}

TEST(OsRunnerTest, DescriptorsDoNotLeak) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(fd, 3);
  auto st = Default().Run(bg(), "sh", {"-c", fmt::format("[ -e /proc/$$/fd/{} ]", fd)});
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(ExitStatus(st.error()), 1);
}

TEST(OsRunnerTest, ChildStartsWithDefaultSignals) {
  // The daemon ignores SIGPIPE and its threads may block signals; a child must
  // not inherit either.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  sigset_t blocked, saved;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &saved);
  auto got = Default().Output(bg(), "grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::signal(SIGPIPE, old);
  ASSERT_TRUE(got.ok());
  auto lines = Split(TrimSpace(got.data), "\n");
  ASSERT_EQ(lines.size(), 2u) << got.data;
  // The C library's own signals above 31 are its business; the classic ones
  // must be neither blocked nor ignored.
  for (const auto& line : lines) {
    auto mask = ParseUint(TrimSpace(Cut(line, ":").after), 16);
    ASSERT_TRUE(mask) << line;
    EXPECT_EQ(*mask & 0x7fffffffu, 0u) << line;
  }
}

TEST(OsRunnerTest, FailingWriterDoesNotBlockTheProgram) {
  FailingWriter w;
  Options opts;
  opts.Stdout = &w;
  auto st = Default().RunOpts(bg(), opts, "head", {"-c", "4000000", "/dev/zero"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "copy output: disk full");
}

TEST(OsRunnerTest, CancelledContext) {
  auto ctx = Context::WithCancel(bg());
  ctx->Cancel();
  auto st = Default().Run(ctx, "true", {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kCanceled));

  auto timed = Context::WithTimeout(bg(), 50ms);
  st = Default().Run(timed, "sleep", {"30"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadlineExceeded)) << st.error().message();
}

// Starts `sh` that puts a sleeping child in the background, prints the
// child's pid and waits; returns the child's pid once printed.
struct Background {
  LineWriter out;
  ContextPtr ctx = Context::WithCancel(Context::Background());
  std::future<Status> done;
  pid_t child = 0;

  Background(bool kill_group, std::chrono::nanoseconds wait_delay) {
    Options opts;
    opts.Stdout = &out;
    opts.KillGroup = kill_group;
    opts.WaitDelay = wait_delay;
    done = std::async(std::launch::async, [this, opts] {
      return Default().RunOpts(ctx, opts, "sh", {"-c", "sleep 300 & echo $!; wait"});
    });
    child = static_cast<pid_t>(*ParseInt(out.WaitLine()));
  }
};

TEST(OsRunnerTest, KillGroupKillsGrandchildrenOnCancel) {
  Background run(true, 60s);
  int pidfd = pidFd(run.child);
  ASSERT_GE(pidfd, 0);
  run.ctx->Cancel();
  auto st = run.done.get();
  ASSERT_FALSE(st);
  // The context's error, not the wait-delay overrun: the grandchild's end
  // closed its copy of the output long before the 60 s ran out.
  EXPECT_TRUE(st.error().Is(ErrorKind::kCanceled)) << st.error().message();
  EXPECT_TRUE(endsWithin(pidfd, 10s));
  ::close(pidfd);
}

TEST(OsRunnerTest, WithoutKillGroupOnlyTheCommandDies) {
  Background run(false, 100ms);
  int pidfd = pidFd(run.child);
  ASSERT_GE(pidfd, 0);
  run.ctx->Cancel();
  auto st = run.done.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kCanceled)) << st.error().message();
  EXPECT_FALSE(endsWithin(pidfd, 0ms));  // the grandchild lives on
  ::kill(run.child, SIGKILL);
  EXPECT_TRUE(endsWithin(pidfd, 10s));
  ::close(pidfd);
}

// A gentler cancel signal reaches the whole group first; a program that
// ignores it still dies by SIGKILL once the grace has passed.
TEST(OsRunnerTest, CancelSignalThenKillAfterGrace) {
  struct Case {
    const char* script;
    const char* expect_line;
  };
  const Case cases[] = {
      // Traps SIGTERM and reports it on its way out.
      {"trap 'echo term; exit 3' TERM; echo ready; sleep 300 & wait", "term"},
      // Ignores SIGTERM (and so does its child): only SIGKILL ends it.
      {"trap '' TERM; echo ready; sleep 300", nullptr},
  };
  for (const auto& c : cases) {
    StringWriter out;
    LineWriter ready;
    class Tee : public Writer {
     public:
      Tee(Writer* a, Writer* b) : a_(a), b_(b) {}
      Status Write(std::string_view d) override {
        (void)a_->Write(d);
        return b_->Write(d);
      }

     private:
      Writer* a_;
      Writer* b_;
    } tee(&out, &ready);
    auto ctx = Context::WithCancel(bg());
    Options opts;
    opts.Stdout = &tee;
    opts.KillGroup = true;
    opts.CancelSignal = SIGTERM;
    opts.CancelGrace = 300ms;
    opts.WaitDelay = 60s;
    auto done = std::async(std::launch::async,
                           [&] { return Default().RunOpts(ctx, opts, "sh", {"-c", c.script}); });
    EXPECT_EQ(ready.WaitLine(), "ready");
    ctx->Cancel();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << c.script;
    auto st = done.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrorKind::kCanceled)) << st.error().message();
    if (c.expect_line != nullptr) {
      EXPECT_NE(out.str().find(c.expect_line), std::string::npos) << out.str();
    }
  }
}

// KillNow skips the gentle signal and its grace: a group that ignores SIGTERM
// dies at once, although the cancel grace is an hour.
TEST(OsRunnerTest, KillNowKillsTheGroupAtOnce) {
  LineWriter ready;
  auto killNow = Context::WithCancel(bg());
  Options opts;
  opts.Stdout = &ready;
  opts.KillGroup = true;
  opts.CancelSignal = SIGTERM;
  opts.CancelGrace = 1h;
  opts.KillNow = killNow;
  opts.WaitDelay = 60s;
  auto done = std::async(std::launch::async, [&] {
    return Default().RunOpts(bg(), opts, "sh", {"-c", "trap '' TERM; echo ready; sleep 300"});
  });
  EXPECT_EQ(ready.WaitLine(), "ready");
  killNow->Cancel();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  auto st = done.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "signal: killed");
}

TEST(OsRunnerTest, DefaultWaitDelayBoundsOutputHeldByABackgroundChild) {
  auto start = std::chrono::steady_clock::now();
  auto got = Default().Output(bg(), "sh", {"-c", "sleep 60 & echo $!"});
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto child = ParseInt(TrimSpace(got.data));
  ASSERT_TRUE(child) << got.data;
  ::kill(static_cast<pid_t>(*child), SIGKILL);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status.error().message(), "exec: WaitDelay expired before I/O complete");
  // About 3 s after sh exited; nowhere near the child's 60 s.
  EXPECT_GE(elapsed, 2500ms);
  EXPECT_LT(elapsed, 30s);
}

TEST(OsRunnerTest, ManyCallsAtOnce) {
  std::vector<std::future<CommandOutput>> runs;
  for (int i = 0; i < 16; i++)
    runs.push_back(std::async(std::launch::async, [i] {
      return Default().Output(Context::Background(), "echo", {std::to_string(i)});
    }));
  for (int i = 0; i < 16; i++) {
    auto got = runs[i].get();
    EXPECT_TRUE(got.ok());
    EXPECT_EQ(got.data, std::to_string(i) + "\n");
  }
}

TEST(LookPathTest, Resolves) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(HasPrefix(*sh, "/"));
  EXPECT_EQ(*LookPath("./x"), "./x");
  EXPECT_TRUE(LookPath("").error().Is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace quorl::hostexec
