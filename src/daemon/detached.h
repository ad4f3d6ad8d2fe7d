// DetachedRuns: the operations that run without a waiting client (the start
// after an adoption). Each runs on a thread this object owns; the object
// belongs to the server, and its destructor cancels what still runs and
// joins every thread, so no run outlives the server it uses. Start may be
// called from any thread.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace quorl::daemon {

class DetachedRuns {
 public:
  DetachedRuns() = default;
  DetachedRuns(const DetachedRuns&) = delete;
  DetachedRuns& operator=(const DetachedRuns&) = delete;
  ~DetachedRuns() { stop(); }

  // Runs fn(ctx) on a new thread; ctx ends when stop is called. Refused
  // (false, fn not run) once stop has begun.
  bool start(std::function<void(const ContextPtr& ctx)> fn);
  // Cancels every run's context and joins all threads. Idempotent.
  void stop();
  // Waits for every run started so far to end by itself.
  void wait();
  // Joins the threads of runs that have ended (also done by start).
  void reap();
  // Number of runs not yet ended.
  std::size_t running();

 private:
  struct Run {
    std::jthread thread;
    bool done = false;
  };
  ContextPtr root_ = Context::WithCancel(Context::Background());
  std::mutex mu_;  // guards runs_ and stopped_
  std::list<Run> runs_;
  bool stopped_ = false;
};

}  // namespace quorl::daemon
