// Stack operation locks and busy records: every operation that changes what
// runs for a stack holds that stack's lock for its whole run, and beside it a
// busy record naming the action. The lock never waits; a busy stack is
// refused at once (anotherOperation). A holder in its watch phase (the
// engine's time-boxed look at the containers after the work) may be taken
// over: its watch is stopped and the lock retried for a bounded time.
// OpLocks is the table; the daemon has one (stackOps()), tests make their own
// with a FakeClock. Every method is safe from any thread; a lock may be
// released on a thread other than the one that took it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace quorl::ops {

// The running operation that holds a stack's lock.
class BusyOp {
 public:
  BusyOp(std::string action, Clock::SysTime since) : action_(std::move(action)), since_(since) {}
  const std::string& action() const { return action_; }
  Clock::SysTime since() const { return since_; }
  // True once the engine's watch started and handed over its stop function.
  bool watching() const;
  std::function<void()> stopFn() const;
  void setStop(std::function<void()> stop);

 private:
  const std::string action_;
  const Clock::SysTime since_;
  mutable std::mutex mu_;  // guards stop_ and nothing else
  std::function<void()> stop_;
};

class OpLocks;

// A held stack lock. release() (or the destructor) gives it back exactly
// once; moving hands the duty on. A hold from lockStackAs also finishes the
// output buffer, drops the busy record and publishes the idle event, in that
// order, before the unlock.
class StackHold {
 public:
  StackHold() = default;
  StackHold(StackHold&& o) noexcept { *this = std::move(o); }
  StackHold& operator=(StackHold&& o) noexcept;
  StackHold(const StackHold&) = delete;
  StackHold& operator=(const StackHold&) = delete;
  ~StackHold() { release(); }

  explicit operator bool() const { return owner_ != nullptr; }
  void release();

 private:
  friend class OpLocks;
  StackHold(OpLocks* owner, std::string name, bool withRecord)
      : owner_(owner), name_(std::move(name)), withRecord_(withRecord) {}
  OpLocks* owner_ = nullptr;
  std::string name_;
  bool withRecord_ = false;
};

class OpLocks {
 public:
  explicit OpLocks(Clock& clock = RealClock(),
                   std::chrono::nanoseconds takeOverLimit = std::chrono::seconds(15),
                   std::chrono::nanoseconds takeOverStep = std::chrono::milliseconds(50))
      : clock_(clock), takeOverLimit_(takeOverLimit), takeOverStep_(takeOverStep) {}
  OpLocks(const OpLocks&) = delete;
  OpLocks& operator=(const OpLocks&) = delete;

  // The bare lock: no record, output buffer or event. Empty when the daemon
  // is stopping or anybody holds the stack.
  StackHold lockStack(const std::string& name);
  // Ends the watch of a watching holder and polls for the lock (every step,
  // up to the limit). Empty when the holder is not watching, when a third
  // operation got the stack meanwhile, or at the limit.
  StackHold takeOver(const std::string& name);
  // lockStack, else takeOver. No record, output buffer or event.
  StackHold lockStackTakingOver(const std::string& name);
  // The entry of an operation: the lock (taking over a watching holder), a
  // busy record {action, now}, the stack's output buffer restarted and a
  // "stack-busy" event naming the action. Empty (nothing touched) when refused.
  StackHold lockStackAs(const std::string& name, const std::string& action);

  // Stores a record of the caller's own beside a lock it holds (the health
  // recovery's way in); removeBusy drops it again.
  void storeBusy(const std::string& name, std::shared_ptr<BusyOp> op);
  void removeBusy(const std::string& name);
  std::shared_ptr<BusyOp> loadBusy(const std::string& name) const;
  // The running action for views: "" when idle or watching.
  std::string busyWith(const std::string& name) const;
  // ctx, or a child carrying the watch hook bound to the stack's record.
  ContextPtr watchable(const ContextPtr& ctx, const std::string& name);
  // The refusal text for a busy stack.
  std::string anotherOperation(const std::string& name) const;

  // From now on every lock is refused. Never cleared.
  void setStopping() { stopping_.store(true); }
  bool stopping() const { return stopping_.load(); }
  // The shutdown wait: every 100 ms stops every watch and tests every lock,
  // until none is held or limit passed; returns the stacks still held, sorted.
  std::vector<std::string> waitForOperations(std::chrono::nanoseconds limit);

 private:
  friend class StackHold;
  struct Lock {
    std::atomic<bool> held{false};
  };
  std::shared_ptr<Lock> lockOf(const std::string& name);
  bool tryLock(const std::string& name);
  void unlock(const std::string& name);
  void releaseOp(const std::string& name);

  Clock& clock_;
  const std::chrono::nanoseconds takeOverLimit_;
  const std::chrono::nanoseconds takeOverStep_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;  // guards locks_ and busy_ (the maps only)
  // Entries are made on first request and never removed.
  std::map<std::string, std::shared_ptr<Lock>> locks_;
  std::map<std::string, std::shared_ptr<BusyOp>> busy_;
};

// The process-wide table.
OpLocks& stackOps();

// The label of an action in refusals ("up" -> "starting"), or "busy (x)".
std::string busyLabel(const std::string& action);

}  // namespace quorl::ops
