/*
 * Drives FakeRunner through the Runner helpers Output, CombinedOutput and Run. The tests cover
 * ordered one-shot and standing replies, and the failure and report for unmatched commands. They
 * also cover a handler that echoes input along with the options it recorded, and start errors plus
 * delays ended by a fake clock or by cancellation.
 */
#include "hostexec/fake_runner.h"

#include <gtest/gtest.h>

#include <future>

namespace quorl::hostexec {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

ContextPtr bg() { return Context::Background(); }

TEST(FakeRunnerTest, ScriptedReplies) {
  FakeRunner fake;
  // Two one-shot entries share one argv: the first call gets exit 1 and the second gets success.
  fake.Expect({"jls", "-j", "web"}, FakeRunner::Exit(1, "jls: jail not found\n", "partial"));
  fake.Expect({"jls", "-j", "web"}, FakeRunner::Ok("jid=3\n"));
  fake.ExpectAlways({"sysctl", "-n", "kern.ostype"}, FakeRunner::Ok("FreeBSD\n"));

  // Output captures only stdout, so the first reply's "partial" arrives, its stderr is dropped,
  // and its status carries exit 1.
  auto first = fake.Output(bg(), "jls", {"-j", "web"});
  EXPECT_EQ(first.data, "partial");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(ExitStatus(first.status.error()), 1);

  auto combined = fake.CombinedOutput(bg(), "jls", {"-j", "web"});
  EXPECT_TRUE(combined.ok());
  EXPECT_EQ(combined.data, "jid=3\n");

  for (int i = 0; i < 3; i++)
    EXPECT_EQ(fake.Output(bg(), "sysctl", {"-n", "kern.ostype"}).data, "FreeBSD\n");
  EXPECT_TRUE(fake.Pending().empty());
  // Five calls: two jls plus three sysctl; the standing sysctl entry never appears in Pending.
  EXPECT_EQ(fake.CommandLines().size(), 5u);
  EXPECT_EQ(fake.CommandLines()[0], "jls -j web");
}

TEST(FakeRunnerTest, UnexpectedCallsFailAndAreReported) {
  FakeRunner fake;
  Lines reported;
  // Replacing the default reporter keeps the unexpected call from failing this test while still
  // capturing its message.
  fake.OnUnexpected([&](const std::string& m) { reported.push_back(m); });
  fake.Expect({"service", "pf", "start"}, FakeRunner::Ok());
  auto st = fake.Run(bg(), "service", {"pf", "restart", "two words"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(st.error().message(),
            "fake runner: unexpected command service pf restart \"two words\"");
  EXPECT_EQ(reported, Lines{st.error().message()});
  EXPECT_EQ(fake.Unexpected(), reported);
  // The unmatched call consumed nothing, so the one-shot entry is still pending.
  EXPECT_EQ(fake.Pending(), Lines{"service pf start"});
}

TEST(FakeRunnerTest, HandlerStreamsAndRecordedOptions) {
  FakeRunner fake;
  fake.SetHandler([](const FakeRunner::Call& c) -> std::optional<FakeRunner::Reply> {
    if (c.argv[0] != "cat") return std::nullopt;
    FakeRunner::Reply r;
    r.stdout_data = c.stdin_data;
    r.stderr_data = "warn\n";
    return r;
  });
  StringReader in("hello");
  StringWriter out, err;
  Options opts;
  opts.Dir = "/tmp";
  // An Env that is present but empty is recorded as such, distinct from no Env at all.
  opts.Env = std::vector<std::string>{};
  opts.Stdin = &in;
  opts.Stdout = &out;
  opts.Stderr = &err;
  opts.KillGroup = true;
  ASSERT_TRUE(fake.RunOpts(bg(), opts, "cat", {}));
  EXPECT_EQ(out.str(), "hello");
  EXPECT_EQ(err.str(), "warn\n");
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].dir, "/tmp");
  ASSERT_TRUE(calls[0].env.has_value());
  EXPECT_TRUE(calls[0].env->empty());
  EXPECT_TRUE(calls[0].kill_group);
  EXPECT_EQ(calls[0].stdin_data, "hello");
}

TEST(FakeRunnerTest, StartErrorAndDelayWithCancellation) {
  FakeRunner fake;
  FakeRunner::Reply missing;
  missing.start_error =
      Error("exec: \"appjail\": executable file not found in $PATH", ErrorKind::kNotFound);
  fake.Expect({"appjail", "version"}, missing);
  EXPECT_TRUE(fake.Run(bg(), "appjail", {"version"}).error().Is(ErrorKind::kNotFound));

  FakeClock clock;
  fake.SetClock(&clock);
  FakeRunner::Reply slow = FakeRunner::Ok("done");
  slow.delay = 10s;
  fake.ExpectAlways({"pkg", "update"}, slow);

  auto finished =
      std::async(std::launch::async, [&] { return fake.Output(bg(), "pkg", {"update"}); });
  // Waits until the call has registered its sleep timer, so Advance is not spent before the sleep
  // begins.
  clock.WaitForTimers(1);
  clock.Advance(10s);
  EXPECT_EQ(finished.get().data, "done");

  auto ctx = Context::WithCancel(bg());
  // The standing entry answers again, and cancelling ctx mid-sleep yields the context's error, of
  // kind kCanceled.
  auto cancelled = std::async(std::launch::async, [&] { return fake.Run(ctx, "pkg", {"update"}); });
  clock.WaitForTimers(1);
  ctx->Cancel();
  auto st = cancelled.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kCanceled));
}

}  // namespace
}  // namespace quorl::hostexec
