/*
 * Implements the scripted Runner. RunOpts snapshots each call's argv and options and records it.
 * It then looks for a reply among unused one-shot expectations in the order they were added, then
 * among standing ones, then from the handler. The reply is played back in steps: start error,
 * optional delay on the settable clock, output to the caller's writers, then exit status. One
 * mutex guards all shared lists, and the handler and the unexpected-call reporter run only after
 * it is released.
 */
#include "hostexec/fake_runner.h"

#include "base/text.h"

namespace quorl::hostexec {
namespace {

// Joins argv with single spaces for messages and assertions. An argument goes through Quote when
// it is empty or holds a space, tab, newline, quote mark or backslash, so {"service","pf","two
// words"} reads service pf "two words".
std::string commandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    bool plain = !a.empty() && a.find_first_of(" \t\n\"'\\") == std::string::npos;
    out += plain ? a : Quote(a);
  }
  return out;
}

}  // namespace

void FakeRunner::Expect(std::vector<std::string> argv, Reply reply) {
  std::lock_guard lock(mu_);
  // New one-shot entries go to the back, so expectations for the same argv are consumed in the
  // order given.
  expectations_.push_back({std::move(argv), std::move(reply), false, false});
}

void FakeRunner::ExpectAlways(std::vector<std::string> argv, Reply reply) {
  std::lock_guard lock(mu_);
  expectations_.push_back({std::move(argv), std::move(reply), true, false});
}

void FakeRunner::SetHandler(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

void FakeRunner::OnUnexpected(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  on_unexpected_ = std::move(fn);
}

void FakeRunner::SetClock(Clock* clock) {
  std::lock_guard lock(mu_);
  clock_ = clock;
}

std::vector<FakeRunner::Call> FakeRunner::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeRunner::CommandLines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(commandLine(c.argv));
  return out;
}

std::vector<std::string> FakeRunner::Unexpected() const {
  std::lock_guard lock(mu_);
  return unexpected_;
}

std::vector<std::string> FakeRunner::Pending() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // Standing expectations never count as pending, since nothing requires them to be used.
  for (const auto& e : expectations_)
    if (!e.always && !e.used) out.push_back(commandLine(e.argv));
  return out;
}

Status FakeRunner::RunOpts(const ContextPtr& ctx, const Options& opts, const std::string& name,
                           const std::vector<std::string>& args) {
  // A context that has already ended fails the call before anything is recorded.
  if (ctx && ctx->Done()) return Fail(*ctx->Err());
  Call call;
  call.argv.push_back(name);
  call.argv.insert(call.argv.end(), args.begin(), args.end());
  call.dir = opts.Dir;
  call.env = opts.Env;
  call.kill_group = opts.KillGroup;
  call.cancel_signal = opts.CancelSignal;
  call.cancel_grace = opts.CancelGrace;
  call.kill_now = opts.KillNow != nullptr;
  if (opts.Stdin != nullptr) {
    // A read failure leaves stdin_data empty rather than failing the call.
    auto in = ReadAll(*opts.Stdin);
    if (in) call.stdin_data = std::move(*in);
  }

  std::optional<Reply> reply;
  Handler handler;
  std::function<void(const std::string&)> report;
  Clock* clock;
  {
    std::lock_guard lock(mu_);
    // Recorded before matching, so unexpected calls also appear in Calls() and CommandLines().
    calls_.push_back(call);
    // One-shot expectations first, in order; then the standing ones.
    for (auto& e : expectations_) {
      if (!e.always && !e.used && e.argv == call.argv) {
        e.used = true;
        reply = e.reply;
        break;
      }
    }
    if (!reply) {
      for (auto& e : expectations_) {
        if (e.always && e.argv == call.argv) {
          reply = e.reply;
          break;
        }
      }
    }
    // Copies are taken so the handler and reporter run without the lock. A handler may then call
    // back into this fake without deadlocking on the non-recursive mutex.
    handler = handler_;
    report = on_unexpected_;
    clock = clock_;
  }
  if (!reply && handler) reply = handler(call);
  if (!reply) {
    std::string msg = "fake runner: unexpected command " + commandLine(call.argv);
    {
      std::lock_guard lock(mu_);
      unexpected_.push_back(msg);
    }
    if (report) report(msg);
    return Fail(msg, ErrorKind::kNotFound);
  }
  // A start error skips the output and the exit code entirely.
  if (reply->start_error) return Fail(*reply->start_error);
  if (reply->delay > std::chrono::nanoseconds(0)) {
    // A delayed reply ends early when the call's context or its KillNow ends.
    auto wait = Context::WithCancel(ctx ? ctx : Context::Background());
    // The KillNow callback cancels the wait context, a child of ctx (or of Background), so either
    // one ending cuts the sleep short. The callback is removed once the sleep returns.
    Context::CallbackId killCb = 0;
    if (opts.KillNow) killCb = opts.KillNow->OnDone([wait] { wait->Cancel(); });
    bool slept = SleepFor(*clock, wait.get(), reply->delay);
    if (opts.KillNow) opts.KillNow->RemoveOnDone(killCb);
    if (!slept) {
      // If the call's own context ended, its error wins; otherwise KillNow cut the sleep, which is
      // reported like a process killed by a signal.
      if (ctx && ctx->Done()) return Fail(*ctx->Err());
      return Fail("signal: killed");
    }
  }
  // Output is written even when the exit code is nonzero, since a failing program still prints;
  // stdout is written before stderr.
  if (opts.Stdout != nullptr && !reply->stdout_data.empty())
    QUORL_RETURN_IF_ERROR(opts.Stdout->Write(reply->stdout_data));
  if (opts.Stderr != nullptr && !reply->stderr_data.empty())
    QUORL_RETURN_IF_ERROR(opts.Stderr->Write(reply->stderr_data));
  if (reply->exit_code != 0) return Fail(ExitStatusError(reply->exit_code));
  return quorl::Ok();
}

}  // namespace quorl::hostexec
