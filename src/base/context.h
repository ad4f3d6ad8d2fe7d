// Context carries cancellation, a deadline and request values down a call
// chain. A child ends when its parent ends; an ended context stays ended.
// Contexts are shared (ContextPtr) and every method is thread-safe.
//
//   auto ctx = Context::WithTimeout(parent, std::chrono::seconds(10));
//   ... long work checks ctx->Done() or waits with ctx->WaitFor(...)
//   ctx->Cancel();  // the owner ends it early; children end too
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace quorl {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Callback = std::function<void()>;
  using CallbackId = std::uint64_t;

  // The root that never ends.
  static ContextPtr Background();
  // A child that ends when Cancel is called or the parent ends.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that also ends (deadline exceeded) after d on the clock.
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::Duration d,
                                Clock& clock = RealClock());
  // A child carrying one value under key (keys are addresses of statics).
  static ContextPtr WithValue(const ContextPtr& parent, const void* key, std::any value);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context (and its children) with kind canceled. Idempotent.
  void Cancel();
  // Ends the context with the given error, when it has not ended yet.
  void CancelWith(Error reason);

  bool Done() const;
  // Why the context ended: "context canceled" (kCanceled) or "context deadline
  // exceeded" (kDeadlineExceeded); an empty optional while it runs.
  std::optional<Error> Err() const;
  // The deadline on the steady clock of the clock that set it, if any.
  std::optional<Clock::SteadyTime> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks up to d in real time; true when the context ended.
  bool WaitFor(std::chrono::nanoseconds d) const;

  // Runs cb once when the context ends (at once, on this thread, when it has
  // ended already). cb runs on the cancelling thread and must not block.
  CallbackId OnDone(Callback cb);
  // Removes a callback that has not run. Safe after it ran.
  void RemoveOnDone(CallbackId id);

  // The value stored under key here or in an ancestor, or nullptr.
  const std::any* Value(const void* key) const;

 private:
  Context() = default;
  static ContextPtr MakeChild(const ContextPtr& parent);
  void Finish(Error reason);

  ContextPtr parent_;
  CallbackId parent_cb_ = 0;
  const void* key_ = nullptr;
  std::any value_;
  Clock* clock_ = nullptr;
  Clock::TimerId timer_ = 0;

  mutable std::mutex mu_;  // guards the fields below
  mutable std::condition_variable done_cv_;
  bool done_ = false;
  std::optional<Error> err_;
  std::optional<Clock::SteadyTime> deadline_;
  CallbackId next_cb_ = 1;
  std::map<CallbackId, Callback> callbacks_;
};

// The errors an ended context reports.
Error CanceledError();
Error DeadlineError();

}  // namespace quorl
