// hostexec: the one way the daemon starts host programs. Runner is abstract so
// that tests can script commands (FakeRunner in hostexec/fake_runner.h);
// Default() is the process-wide runner over real processes, which modules copy
// into a Runner* of their own at set-up. A Runner keeps no per-call state: any
// number of threads may call it at once.
//
// Programs start with posix_spawn and an explicit argv (never a shell); a name
// without a slash is looked up on the daemon's PATH. Descriptors of the daemon
// never reach the child: it gets its three standard streams and nothing else.
#pragma once

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace quorl::hostexec {

// The settings of one run.
struct Options {
  // Working directory; empty: the daemon's own.
  std::string Dir;
  // The whole environment ("NAME=value" each); absent: the daemon's is
  // inherited; present but empty: the command runs with no environment.
  std::optional<std::vector<std::string>> Env;
  // Standard input; null: the null device. Read on a thread of the call; a
  // Read that blocks holds up the call's return until it returns.
  Reader* Stdin = nullptr;
  // Standard output and error; null: discarded. The same writer for both gets
  // the two streams through one pipe, in the order the program wrote them.
  // Written from threads of the call, never after the call returns.
  Writer* Stdout = nullptr;
  Writer* Stderr = nullptr;
  // Start the command as the leader of its own process group and kill the
  // whole group (SIGKILL) on cancellation; otherwise only the command is.
  bool KillGroup = false;
  // The signal sent on cancellation (to the command, or to its group with
  // KillGroup). When it is not SIGKILL and CancelGrace is above zero, a
  // command still running CancelGrace later gets SIGKILL, so a program can
  // stop its children in order but never outlives its operation.
  int CancelSignal = SIGKILL;
  std::chrono::nanoseconds CancelGrace{0};
  // When set and it ends before the command does, the command (its group with
  // KillGroup) gets SIGKILL at once, whatever CancelSignal says: for a caller
  // that knows the program will never finish on its own. The run then fails
  // with "signal: killed".
  ContextPtr KillNow;
  // How long to wait for the command's streams to close after it exits (a
  // child it left behind may hold them); zero or negative: 3 s.
  std::chrono::nanoseconds WaitDelay{0};
};

// Standard output (or both streams, for CombinedOutput) together with the
// outcome: the bytes are kept also when the command failed.
struct CommandOutput {
  std::string data;
  Status status;
  bool ok() const { return status.has_value(); }
};

class Runner {
 public:
  virtual ~Runner() = default;

  // The three below are RunOpts with fixed options, written once here; a
  // runner implements RunOpts only.
  // Standard output and error interleaved, and the outcome.
  virtual CommandOutput CombinedOutput(const ContextPtr& ctx, const std::string& name,
                                       const std::vector<std::string>& args);
  // Standard output and the outcome; standard error is discarded.
  virtual CommandOutput Output(const ContextPtr& ctx, const std::string& name,
                               const std::vector<std::string>& args);
  // RunOpts with empty options.
  virtual Status Run(const ContextPtr& ctx, const std::string& name,
                     const std::vector<std::string>& args);
  // Runs the program and returns when it has finished and its output has been
  // delivered (or the wait delay ran out). Ok only on exit status 0. Errors:
  // the program could not start ("exec: ...", kNotFound when it does not
  // exist); "exit status N" (see ExitStatus) or "signal: killed"; the
  // context's own error (kCanceled / kDeadlineExceeded) when the run was
  // stopped because the context ended; "exec: WaitDelay expired before I/O
  // complete" (kIo) when its streams stayed open too long.
  virtual Status RunOpts(const ContextPtr& ctx, const Options& opts, const std::string& name,
                         const std::vector<std::string>& args) = 0;
};

// The process-wide runner over real processes.
Runner& Default();

// The exit status carried by an "exit status N" error, if err is one.
std::optional<int> ExitStatus(const Error& err);

// The error for a command that ended with a non-zero exit status.
Error ExitStatusError(int status);

// Where a program name resolves on PATH: a name holding a slash is returned as
// it is; otherwise the first executable regular file of that name in the
// PATH folders. Fails with kNotFound
// (`exec: "name": executable file not found in $PATH`); a match found through a
// relative PATH entry is refused (kPermission).
Result<std::string> LookPath(const std::string& name);

}  // namespace quorl::hostexec
