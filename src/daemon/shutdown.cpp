#include "daemon/shutdown.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>

#include "base/log.h"
#include "base/text.h"
#include "http/server.h"
#include "ops/stack_locks.h"

namespace quorl::daemon {
namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// What the closers of one closeAll share: the count still closing, and
// whether the limit passed.
struct CloseState {
  std::mutex mu;  // guards left and late
  std::condition_variable cv;
  std::size_t left = 0;
  bool late = false;
};

}  // namespace

// ---- open terminals ----

std::function<void()> ShellSet::track(std::shared_ptr<engine::ExecSession> session) {
  std::uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = next_++;
    open_.emplace(id, std::move(session));
  }
  return [this, id] {
    std::lock_guard lk(mu_);
    open_.erase(id);
  };
}

std::size_t ShellSet::size() const {
  std::lock_guard lk(mu_);
  return open_.size();
}

void ShellSet::closeAll(std::chrono::nanoseconds limit, Clock& clock) {
  std::vector<std::shared_ptr<engine::ExecSession>> sessions;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : open_) sessions.push_back(s);
  }
  if (sessions.empty()) return;
  Logf("closing {} open terminal(s)", sessions.size());
  auto state = std::make_shared<CloseState>();
  state->left = sessions.size();
  for (auto& s : sessions) {
    // Detached on purpose: a close that hangs must not hold the stop up, and
    // the thread owns everything it touches.
    std::thread([s = std::move(s), state] {
      (void)s->Close();
      std::lock_guard lk(state->mu);
      if (--state->left == 0) state->cv.notify_all();
    }).detach();
  }
  Clock::TimerId timer = clock.AfterFunc(limit, [state] {
    std::lock_guard lk(state->mu);
    state->late = true;
    state->cv.notify_all();
  });
  std::unique_lock lk(state->mu);
  state->cv.wait(lk, [&] { return state->left == 0 || state->late; });
  const bool gaveUp = state->left != 0;
  lk.unlock();
  clock.StopTimer(timer);
  if (gaveUp) Logf("terminals still closing after {}; stopping anyway", FormatDuration(limit));
}

ShellSet& openShells() {
  static ShellSet* set = new ShellSet();  // lives as long as the process
  return *set;
}

std::function<void()> trackShell(std::shared_ptr<engine::ExecSession> session) {
  return openShells().track(std::move(session));
}

void closeShells(std::chrono::nanoseconds limit) { openShells().closeAll(limit); }

// ---- HTTP servers ----

void HTTPServers::add(http::Server* server) {
  if (server == nullptr) return;
  std::lock_guard lk(mu_);
  servers_.push_back(server);
}

void HTTPServers::remove(http::Server* server) {
  std::lock_guard lk(mu_);
  std::erase(servers_, server);
}

void HTTPServers::shutdownAll(std::chrono::nanoseconds limit) {
  std::vector<http::Server*> servers;
  {
    std::lock_guard lk(mu_);
    servers = servers_;
  }
  if (servers.empty()) return;
  // One shared limit: every shutdown starts now and gets the same span.
  std::vector<std::future<void>> waits;
  for (http::Server* s : servers) {
    waits.push_back(std::async(std::launch::async, [s, limit] { (void)s->Shutdown(limit); }));
  }
  for (auto& w : waits) w.wait();
}

HTTPServers& httpServers() {
  static HTTPServers* list = new HTTPServers();  // lives as long as the process
  return *list;
}

void registerHTTPServer(http::Server* server) { httpServers().add(server); }
void unregisterHTTPServer(http::Server* server) { httpServers().remove(server); }
void shutdownHTTPServers(std::chrono::nanoseconds limit) { httpServers().shutdownAll(limit); }

// ---- the stop sequence ----

void runStopSequence(const std::string& signalName, const StopPlan& plan) {
  ops::OpLocks& locks = plan.locks ? *plan.locks : ops::stackOps();
  ShellSet& shells = plan.shells ? *plan.shells : openShells();
  HTTPServers& servers = plan.servers ? *plan.servers : httpServers();
  Logf("{}: stopping", signalName);
  locks.setStopping();
  if (plan.rootCtx) plan.rootCtx->Cancel();
  shells.closeAll(plan.shellLimit, *plan.clock);
  if (auto busy = locks.waitForOperations(plan.operationLimit); !busy.empty()) {
    Logf("stopping with [{}] still busy after {}", Join(busy, " "),
         FormatDuration(plan.operationLimit));
  }
  servers.shutdownAll(plan.serverLimit);
}

std::string stopSignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    default:
      return strsignal(sig);
  }
}

void blockStopSignals() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(std::function<void(int sig)> onSignal) {
  // The thread starts with the signals blocked (it inherits the mask), so
  // neither a stop signal nor the destructor's wake-up can reach it before
  // its sigwait; the caller's own mask is left as it was.
  sigset_t set = stopSet();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  thread_ = std::jthread([this, set, onSignal = std::move(onSignal)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    if (closing_.load()) return;
    onSignal(sig);
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

SignalWatcher::~SignalWatcher() {
  if (!thread_.joinable()) return;
  closing_.store(true);
  // Directed at the thread itself: wakes its sigwait without touching the
  // rest of the process. When a real signal came first the thread runs (or
  // ran) the sequence, and the extra one dies with it.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void SignalWatcher::join() {
  if (thread_.joinable()) thread_.join();
}

ExitDeadline::ExitDeadline(std::chrono::nanoseconds limit)
    : limit_(limit), thread_([this] {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return armed_ || done_; });
        if (done_) return;
        if (!cv_.wait_for(lk, limit_, [&] { return done_; })) {
          Logf("stopping: the teardown took longer than {}; exiting anyway",
               FormatDuration(limit_));
          std::_Exit(0);
        }
      }) {}

ExitDeadline::~ExitDeadline() {
  {
    std::lock_guard lk(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

void ExitDeadline::arm() {
  {
    std::lock_guard lk(mu_);
    armed_ = true;
  }
  cv_.notify_all();
}

}  // namespace quorl::daemon
