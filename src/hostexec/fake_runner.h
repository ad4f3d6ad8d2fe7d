// FakeRunner: a scripted Runner for unit tests. A test lists the commands it
// expects (the whole argv, program name first) with what each answers: exit
// status, standard output, standard error, an optional delay or a start
// failure. Every call is recorded. A call that matches nothing fails with
// kNotFound ("fake runner: unexpected command ...") and is kept in
// Unexpected(); in a test program it also fails the running test.
// Safe from many threads; the clock used for delays is settable.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "hostexec/runner.h"

#if __has_include(<gtest/gtest.h>)
#include <gtest/gtest.h>
#define QUORL_FAKE_RUNNER_HAS_GTEST 1
#endif

namespace quorl::hostexec {

class FakeRunner : public Runner {
 public:
  // What a scripted command answers.
  struct Reply {
    int exit_code = 0;
    std::string stdout_data;
    std::string stderr_data;
    // Time the command "runs" (on the fake's clock); the context can end it.
    std::chrono::nanoseconds delay{0};
    // A failure to start (the output and exit code are then not used).
    std::optional<Error> start_error;
  };

  // One call as the runner saw it.
  struct Call {
    std::vector<std::string> argv;  // program name first
    std::string dir;
    std::optional<std::vector<std::string>> env;
    bool kill_group = false;
    int cancel_signal = 0;
    std::chrono::nanoseconds cancel_grace{0};
    bool kill_now = false;          // Options::KillNow was set
    std::string stdin_data;  // everything read from Options::Stdin
  };

  // Decides a reply for calls no expectation matched; nullopt: unexpected.
  using Handler = std::function<std::optional<Reply>(const Call&)>;

  FakeRunner() {
#ifdef QUORL_FAKE_RUNNER_HAS_GTEST
    on_unexpected_ = [](const std::string& msg) { ADD_FAILURE() << msg; };
#endif
  }

  // Answers the next call with exactly this argv once (expectations for the
  // same argv are used in the order given).
  void Expect(std::vector<std::string> argv, Reply reply);
  // Answers every call with exactly this argv (after one-shot expectations).
  void ExpectAlways(std::vector<std::string> argv, Reply reply);
  // Shorthand replies.
  static Reply Ok(std::string stdout_data = "") {
    Reply r;
    r.stdout_data = std::move(stdout_data);
    return r;
  }
  static Reply Exit(int code, std::string stderr_data = "", std::string stdout_data = "") {
    Reply r;
    r.exit_code = code;
    r.stderr_data = std::move(stderr_data);
    r.stdout_data = std::move(stdout_data);
    return r;
  }

  // Consulted when no expectation matches.
  void SetHandler(Handler h);
  // Called with the message of each unexpected call (a test failure by
  // default in test programs); empty: only recorded.
  void OnUnexpected(std::function<void(const std::string&)> fn);
  void SetClock(Clock* clock);

  // Every call so far, in order.
  std::vector<Call> Calls() const;
  // Calls so far as "name arg1 arg2" lines, for compact assertions.
  std::vector<std::string> CommandLines() const;
  // The messages of calls that matched nothing.
  std::vector<std::string> Unexpected() const;
  // One-shot expectations not used yet, as command lines.
  std::vector<std::string> Pending() const;

  Status RunOpts(const ContextPtr& ctx, const Options& opts, const std::string& name,
                 const std::vector<std::string>& args) override;

 private:
  struct Expectation {
    std::vector<std::string> argv;
    Reply reply;
    bool always = false;
    bool used = false;
  };

  mutable std::mutex mu_;  // guards the fields below
  std::vector<Expectation> expectations_;
  Handler handler_;
  std::function<void(const std::string&)> on_unexpected_;
  Clock* clock_ = &RealClock();
  std::vector<Call> calls_;
  std::vector<std::string> unexpected_;
};

}  // namespace quorl::hostexec
