// The orderly stop on SIGTERM or SIGINT, and the two process-wide registries
// it needs: the open terminal sessions (trackShell, for the terminal route)
// and the running HTTP servers (registerHTTPServer, for start-up). The stop
// sequence runs once, on the signal thread that SignalWatcher owns; the
// registries have locks of their own and may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "engine/backend.h"

namespace quorl::http {
class Server;
}

namespace quorl::ops {
class OpLocks;
}

namespace quorl::daemon {

// ---- open terminals ----

class ShellSet {
 public:
  // Adds the session; the returned function removes it again (once; later
  // calls do nothing). The terminal calls it when it closes.
  std::function<void()> track(std::shared_ptr<engine::ExecSession> session);
  std::size_t size() const;
  // Closes every open session at the same time, each on a thread of its own,
  // and waits until all have closed or limit has passed on clock (then logs
  // that they are still closing). Sessions stay in the set; their own removal
  // functions take them out. A close that never returns keeps only its own
  // thread, which holds nothing but the session and a shared counter.
  void closeAll(std::chrono::nanoseconds limit, Clock& clock = RealClock());

 private:
  mutable std::mutex mu_;  // guards next_ and open_
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::shared_ptr<engine::ExecSession>> open_;
};

// The process-wide set, and its two operations as the terminal route and the
// stop sequence know them.
ShellSet& openShells();
std::function<void()> trackShell(std::shared_ptr<engine::ExecSession> session);
void closeShells(std::chrono::nanoseconds limit);

// ---- HTTP servers ----

class HTTPServers {
 public:
  // Adds a server (null is ignored). It must stay alive until removed.
  void add(http::Server* server);
  void remove(http::Server* server);
  // Shuts every server down at the same time under one shared limit and
  // waits for all; errors are ignored.
  void shutdownAll(std::chrono::nanoseconds limit);

 private:
  std::mutex mu_;  // guards servers_
  std::vector<http::Server*> servers_;
};

HTTPServers& httpServers();
void registerHTTPServer(http::Server* server);
void unregisterHTTPServer(http::Server* server);
void shutdownHTTPServers(std::chrono::nanoseconds limit);

// ---- the stop sequence ----

struct StopPlan {
  ops::OpLocks* locks = nullptr;   // the stack operation locks (stackOps() when null)
  ContextPtr rootCtx;              // cancelled at step 3
  ShellSet* shells = nullptr;      // openShells() when null
  HTTPServers* servers = nullptr;  // httpServers() when null
  Clock* clock = &RealClock();
  std::chrono::nanoseconds shellLimit = std::chrono::seconds(5);
  std::chrono::nanoseconds operationLimit = std::chrono::seconds(60);
  std::chrono::nanoseconds serverLimit = std::chrono::seconds(5);
};

// Logs "<signal>: stopping", refuses new stack operations, cancels the root
// context, closes the open terminals, ends watch phases and waits for running
// operations (logging the ones still busy at the limit), then shuts the HTTP
// servers down. Returns when done; the caller ends the process.
void runStopSequence(const std::string& signalName, const StopPlan& plan);

// How the log spells a stop signal ("terminated", "interrupt").
std::string stopSignalName(int sig);

// Blocks SIGTERM and SIGINT in the calling thread; threads started from it
// afterwards inherit that, so the signals reach only the signal thread's
// sigwait. The daemon calls it on its main thread before any thread starts.
void blockStopSignals();

// The signal thread: waits for the first SIGTERM or SIGINT and calls
// onSignal with it on that thread. Signals after the first stay blocked and
// pending, so they neither run the sequence again nor end the process.
// The destructor (start-up thread) wakes a thread that got no signal without
// calling onSignal, and joins it.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void(int sig)> onSignal);
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  ~SignalWatcher();

  // Waits until onSignal has returned (or the thread ended without a signal).
  void join();

 private:
  std::atomic<bool> closing_{false};
  std::jthread thread_;
};

// Bounds the teardown after the stop sequence: once armed, ends the process
// with status 0 when it is still alive after limit. Declared before what the
// teardown destroys, so it is disarmed last. Owns one thread.
class ExitDeadline {
 public:
  explicit ExitDeadline(std::chrono::nanoseconds limit);
  ExitDeadline(const ExitDeadline&) = delete;
  ExitDeadline& operator=(const ExitDeadline&) = delete;
  ~ExitDeadline();
  void arm();

 private:
  const std::chrono::nanoseconds limit_;
  std::mutex mu_;  // guards armed_ and done_
  std::condition_variable cv_;
  bool armed_ = false;
  bool done_ = false;
  std::jthread thread_;
};

}  // namespace quorl::daemon
