// The runner over real processes: posix_spawn, pipes copied by threads of the
// call, cancellation through the context, and a bounded wait for streams that
// a left-behind child keeps open.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "hostexec/runner.h"

extern char** environ;

namespace quorl::hostexec {
namespace {

constexpr auto kDefaultWaitDelay = std::chrono::seconds(3);

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Moves fd above the standard streams, so that placing the child's streams
// never overwrites another descriptor the child still needs.
Result<Fd> aboveStdio(int fd) {
  if (fd > 2) return Fd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  if (moved < 0) return Fail(ErrnoError("dup", saved));
  return Fd(moved);
}

struct PipeFds {
  Fd read;
  Fd write;
};

Result<PipeFds> makePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe"));
  PipeFds out;
  auto r = aboveStdio(p[0]);
  auto w = aboveStdio(p[1]);
  if (!r || !w) return Fail(!r ? r.error() : w.error());
  out.read = std::move(*r);
  out.write = std::move(*w);
  return out;
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

Result<Fd> openNull(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open /dev/null"));
  return aboveStdio(fd);
}

bool isExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// What the call's threads and the cancellation callback share.
struct RunState {
  std::mutex mu;  // guards every field below
  std::condition_variable cv;
  pid_t pid = 0;
  bool kill_group = false;
  bool reaped = false;      // after this, the pid may belong to someone else
  bool killed = false;      // the context ended and the process was signalled
  Clock::TimerId grace_timer = 0;  // the SIGKILL that follows a gentler signal
  int copiers_running = 0;  // stream threads that have not finished
};

// Reads fd until its end (or abort) into w. A writer that fails is dropped and
// the rest is read and discarded, so the program never blocks on a full pipe.
void copyOut(int fd, int abort_fd, Writer* w, Status* write_status) {
  char buf[32768];
  bool writing = true;
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {abort_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    if (n == 0) return;
    if (writing) {
      auto st = w->Write(std::string_view(buf, static_cast<std::size_t>(n)));
      if (!st) {
        *write_status = std::unexpected(st.error());
        writing = false;
      }
    }
  }
}

// Feeds r into fd, then closes fd so the program sees the end of its input.
// A program that stops reading ends the copy (broken pipe is not an error).
void copyIn(Fd fd, int abort_fd, Reader* r, Status* read_status) {
  // This thread may write into a pipe whose reader is gone: keep the
  // resulting SIGPIPE pending on this thread instead of ending the process.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  char buf[32768];
  for (;;) {
    auto n = r->Read(buf);
    if (!n) {
      *read_status = std::unexpected(n.error());
      return;
    }
    if (*n == 0) return;
    std::string_view data(buf, *n);
    while (!data.empty()) {
      pollfd p[2] = {{fd.get(), POLLOUT, 0}, {abort_fd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      ssize_t w = ::write(fd.get(), data.data(), data.size());
      if (w < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;  // EPIPE: the program no longer reads
      }
      data.remove_prefix(static_cast<std::size_t>(w));
    }
  }
}

std::string signalName(int sig) {
  const char* s = ::strsignal(sig);
  std::string name = s != nullptr ? s : fmt::format("signal {}", sig);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] + 32);
  return name;
}

class OsRunner : public Runner {
 public:
  Status RunOpts(const ContextPtr& ctx, const Options& opts, const std::string& name,
                 const std::vector<std::string>& args) override;
};

Status OsRunner::RunOpts(const ContextPtr& ctx, const Options& opts, const std::string& name,
                         const std::vector<std::string>& args) {
  if (ctx && ctx->Done()) return Fail(*ctx->Err());
  QUORL_ASSIGN_OR_RETURN(std::string path, LookPath(name));
  if (!opts.Dir.empty()) {
    struct stat st;
    if (::stat(opts.Dir.c_str(), &st) != 0) return Fail(ErrnoError("chdir " + opts.Dir));
    if (!S_ISDIR(st.st_mode)) return Fail(ErrnoError("chdir " + opts.Dir, ENOTDIR));
  }

  // The child's three streams, and the parent's ends of the pipes.
  Fd child_in, child_out, child_err;
  Fd parent_in;  // written by the stdin copier
  std::vector<std::pair<Fd, Writer*>> outputs;
  if (opts.Stdin != nullptr) {
    QUORL_ASSIGN_OR_RETURN(auto p, makePipe());
    child_in = std::move(p.read);
    parent_in = std::move(p.write);
    setNonBlocking(parent_in.get());
  } else {
    QUORL_ASSIGN_OR_RETURN(child_in, openNull(O_RDONLY));
  }
  bool shared = opts.Stdout != nullptr && opts.Stdout == opts.Stderr;
  if (opts.Stdout != nullptr) {
    QUORL_ASSIGN_OR_RETURN(auto p, makePipe());
    child_out = std::move(p.write);
    setNonBlocking(p.read.get());
    outputs.emplace_back(std::move(p.read), opts.Stdout);
  } else {
    QUORL_ASSIGN_OR_RETURN(child_out, openNull(O_WRONLY));
  }
  if (shared) {
    int dup = ::fcntl(child_out.get(), F_DUPFD_CLOEXEC, 3);
    if (dup < 0) return Fail(ErrnoError("dup"));
    child_err = Fd(dup);
  } else if (opts.Stderr != nullptr) {
    QUORL_ASSIGN_OR_RETURN(auto p, makePipe());
    child_err = std::move(p.write);
    setNonBlocking(p.read.get());
    outputs.emplace_back(std::move(p.read), opts.Stderr);
  } else {
    QUORL_ASSIGN_OR_RETURN(child_err, openNull(O_WRONLY));
  }
  QUORL_ASSIGN_OR_RETURN(auto abort_pipe, makePipe());

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, child_in.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, child_out.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, child_err.get(), 2);
  // Every other descriptor is close-on-exec already; closing the rest too
  // keeps one opened elsewhere without the flag from leaking into the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!opts.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.Dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no blocked signals and default dispositions, whatever
  // the daemon's threads block or ignore.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (opts.KillGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (opts.Env) {
    for (const auto& e : *opts.Env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  auto state = std::make_shared<RunState>();
  state->kill_group = opts.KillGroup;
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  child_in.reset();
  child_out.reset();
  child_err.reset();
  if (rc != 0) return Fail(ErrnoError("fork/exec " + path, rc));
  {
    std::lock_guard lock(state->mu);
    state->pid = pid;
  }

  // Cancellation kills the process (or its group) until it has been reaped;
  // an exited but unreaped leader still pins its pid and group id.
  Context::CallbackId cb = 0;
  if (ctx) {
    int sig = opts.CancelSignal > 0 ? opts.CancelSignal : SIGKILL;
    auto grace = opts.CancelGrace;
    cb = ctx->OnDone([state, sig, grace] {
      std::lock_guard lock(state->mu);
      if (state->reaped || state->pid <= 0) return;
      ::kill(state->kill_group ? -state->pid : state->pid, sig);
      state->killed = true;
      if (sig != SIGKILL && grace > std::chrono::nanoseconds(0)) {
        state->grace_timer = RealClock().AfterFunc(grace, [state] {
          std::lock_guard lock(state->mu);
          if (state->reaped || state->pid <= 0) return;
          ::kill(state->kill_group ? -state->pid : state->pid, SIGKILL);
        });
      }
    });
  }
  Context::CallbackId killNowCb = 0;
  if (opts.KillNow) {
    killNowCb = opts.KillNow->OnDone([state] {
      std::lock_guard lock(state->mu);
      if (state->reaped || state->pid <= 0) return;
      ::kill(state->kill_group ? -state->pid : state->pid, SIGKILL);
    });
  }

  // Stream copiers.
  std::vector<std::thread> threads;
  std::vector<Status> write_status(outputs.size());
  Status read_status;
  int abort_fd = abort_pipe.read.get();
  auto finished = [state] {
    std::lock_guard lock(state->mu);
    state->copiers_running--;
    state->cv.notify_all();
  };
  state->copiers_running = static_cast<int>(outputs.size()) + (parent_in ? 1 : 0);
  for (std::size_t i = 0; i < outputs.size(); i++) {
    threads.emplace_back([&, i] {
      copyOut(outputs[i].first.get(), abort_fd, outputs[i].second, &write_status[i]);
      finished();
    });
  }
  if (parent_in) {
    threads.emplace_back([&, in = std::move(parent_in)]() mutable {
      copyIn(std::move(in), abort_fd, opts.Stdin, &read_status);
      finished();
    });
  }

  // Wait for the exit without reaping, so the pid stays ours meanwhile.
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) break;
  }
  auto delay = opts.WaitDelay > std::chrono::nanoseconds(0)
                   ? opts.WaitDelay
                   : std::chrono::nanoseconds(kDefaultWaitDelay);
  bool streams_done;
  {
    std::unique_lock lock(state->mu);
    streams_done = state->cv.wait_for(lock, delay, [&] { return state->copiers_running == 0; });
  }
  if (!streams_done) {
    char b = 1;
    while (::write(abort_pipe.write.get(), &b, 1) < 0 && errno == EINTR) {
    }
  }
  for (auto& t : threads) t.join();
  outputs.clear();

  if (ctx) ctx->RemoveOnDone(cb);
  if (opts.KillNow) opts.KillNow->RemoveOnDone(killNowCb);
  bool killed;
  {
    std::lock_guard lock(state->mu);
    state->reaped = true;
    killed = state->killed;
    if (state->grace_timer != 0) RealClock().StopTimer(state->grace_timer);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  if (killed && ctx && ctx->Err()) return Fail(*ctx->Err());
  if (info.si_code == CLD_EXITED) {
    if (info.si_status != 0) return Fail(ExitStatusError(info.si_status));
  } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    std::string msg = "signal: " + signalName(info.si_status);
    if (info.si_code == CLD_DUMPED) msg += " (core dumped)";
    return Fail(msg);
  }
  if (!streams_done) return Fail("exec: WaitDelay expired before I/O complete", ErrorKind::kIo);
  for (auto& st : write_status)
    if (!st) return Fail(Error::Wrap("copy output", st.error()));
  if (!read_status) return Fail(Error::Wrap("copy input", read_status.error()));
  return Ok();
}

}  // namespace

Runner& Default() {
  static OsRunner runner;
  return runner;
}

Error ExitStatusError(int status) { return Error(fmt::format("exit status {}", status)); }

std::optional<int> ExitStatus(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    std::string_view m = e->message();
    constexpr std::string_view kPrefix = "exit status ";
    if (!m.starts_with(kPrefix)) continue;
    auto n = ParseInt(m.substr(kPrefix.size()));
    if (n && *n >= 0 && *n <= 255) return static_cast<int>(*n);
  }
  return std::nullopt;
}

Result<std::string> LookPath(const std::string& name) {
  if (name.empty())
    return Failf(ErrorKind::kNotFound, "exec: {}: executable file not found in $PATH", Quote(name));
  if (name.find('/') != std::string::npos) return name;
  const char* path_env = std::getenv("PATH");
  std::string path_list = path_env != nullptr ? path_env : "";
  if (!path_list.empty()) {
    for (auto& dir : Split(path_list, ":")) {
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + name;
      if (!isExecutable(candidate)) continue;
      if (dir[0] != '/')
        return Failf(ErrorKind::kPermission,
                     "exec: {}: cannot run executable found relative to current directory",
                     Quote(name));
      return candidate;
    }
  }
  return Failf(ErrorKind::kNotFound, "exec: {}: executable file not found in $PATH", Quote(name));
}

CommandOutput Runner::CombinedOutput(const ContextPtr& ctx, const std::string& name,
                                     const std::vector<std::string>& args) {
  StringWriter out;
  Options opts;
  opts.Stdout = &out;
  opts.Stderr = &out;
  auto st = RunOpts(ctx, opts, name, args);
  return {out.str(), std::move(st)};
}

CommandOutput Runner::Output(const ContextPtr& ctx, const std::string& name,
                             const std::vector<std::string>& args) {
  StringWriter out;
  Options opts;
  opts.Stdout = &out;
  auto st = RunOpts(ctx, opts, name, args);
  return {out.str(), std::move(st)};
}

Status Runner::Run(const ContextPtr& ctx, const std::string& name,
                   const std::vector<std::string>& args) {
  return RunOpts(ctx, Options{}, name, args);
}

}  // namespace quorl::hostexec
