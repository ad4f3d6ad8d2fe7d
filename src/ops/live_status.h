// liveStatus: the live status cache. Every caller gets a stack's status
// within a bounded wait while at most one status query per stack runs; a late
// query still refreshes the cache for the next caller. Times come from the
// injected clock. Thread-safe; the mutex is never held while waiting or while
// an engine is asked. Queries run on a bounded pool of workers the cache owns
// (never a thread per stack) and joins in its destructor (each query ends
// within its 300 s limit).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/backend.h"
#include "ops/bounded_pool.h"
#include "stack/manager.h"

namespace quorl::ops {

// A deep copy of a status (containers, their ports, exposed ports, addresses
// and MACs), so a caller may change the result freely.
engine::StackStatus cloneStackStatus(const engine::StackStatus& s);

// Workers of the query pool: enough that a few slow engines do not hold up
// the others, few enough that a list of hundreds of stacks stays cheap.
inline constexpr std::size_t kStatusWorkers = 16;

class LiveStatus {
 public:
  explicit LiveStatus(Clock& clock = RealClock(),
                      std::chrono::nanoseconds queryLimit = std::chrono::minutes(5),
                      std::size_t workers = kStatusWorkers);
  ~LiveStatus();
  LiveStatus(const LiveStatus&) = delete;
  LiveStatus& operator=(const LiveStatus&) = delete;

  // The stack's status, waiting at most wait (on the clock) for a query: the
  // fresh answer when the query completed in time; else the stored status
  // marked stale since it was stored; else "unknown", stale since now.
  // Starts a query when none runs for the stack. Never fails.
  engine::StackStatus get(const engine::BackendPtr& backend, const stack::Stack& st,
                          std::chrono::nanoseconds wait);
  // One stack of a getAll.
  struct Ask {
    engine::BackendPtr backend;
    const stack::Stack* stack;
  };
  // get for many stacks at once, in the order given: every query is started
  // first, then all are waited for within one shared wait.
  std::vector<engine::StackStatus> getAll(const std::vector<Ask>& asks,
                                          std::chrono::nanoseconds wait);
  // The status last stored for the stack, without starting a query; none
  // when no query has answered yet.
  std::optional<engine::StackStatus> last(const std::string& stack);
  // Drops the stack's stored status; a running query is not touched.
  void forget(const std::string& stack);
  // Whether a query runs for the stack now.
  bool querying(const std::string& stack);

 private:
  struct Flight {
    std::mutex mu;  // guards done
    std::condition_variable cv;
    bool done = false;
  };
  struct Known {
    engine::StackStatus status;
    Clock::SysTime at;
  };
  void ask(const engine::BackendPtr& backend, const stack::Stack& st,
           const std::shared_ptr<Flight>& flight);
  // The query running for the stack, or a new one queued on the pool.
  std::shared_ptr<Flight> start(const engine::BackendPtr& backend, const stack::Stack& st);
  // What a caller gets once its wait is over: see get.
  engine::StackStatus answer(const std::string& stack, bool done);

  Clock& clock_;
  const std::chrono::nanoseconds queryLimit_;
  std::mutex mu_;  // guards the fields below
  std::map<std::string, Known> last_;
  std::map<std::string, std::shared_ptr<Flight>> inflight_;
  // Last: its workers are joined before anything a query uses goes.
  BoundedPool queries_;
};

}  // namespace quorl::ops
