/*
 * Guards each stack with one Lock whose atomic held flag is taken by compare-and-swap. A BusyOp
 * record names the running action and its start time, and can carry a stop function that the
 * engine's watch hook installs. lockStackAs takes the lock, if need be by stopping a watching
 * operation and waiting for it to release. It then stores the busy record, restarts the output
 * buffer and publishes the busy event. A StackHold that carries a record undoes these steps
 * through releaseOp, and waitForOperations stops watches and polls every lock until all are free
 * or the limit passes.
 */
#include "ops/stack_locks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "engine/watch.h"
#include "ops/event_hub.h"
#include "ops/output_buffers.h"

namespace quorl::ops {

bool BusyOp::watching() const {
  std::lock_guard lk(mu_);
  // A busy record counts as watching once the watchable hook has given it a stop function.
  return static_cast<bool>(stop_);
}

std::function<void()> BusyOp::stopFn() const {
  std::lock_guard lk(mu_);
  return stop_;
}

void BusyOp::setStop(std::function<void()> stop) {
  std::lock_guard lk(mu_);
  stop_ = std::move(stop);
}

StackHold& StackHold::operator=(StackHold&& o) noexcept {
  if (this != &o) {
    // The hold already owned is released first, so moving into a live hold never leaks a lock.
    release();
    // The source's owner is set to null, so its own release later does nothing.
    owner_ = std::exchange(o.owner_, nullptr);
    name_ = std::move(o.name_);
    withRecord_ = o.withRecord_;
  }
  return *this;
}

void StackHold::release() {
  OpLocks* owner = std::exchange(owner_, nullptr);
  if (owner == nullptr) return;
  if (withRecord_) {
    owner->releaseOp(name_);
  } else {
    owner->unlock(name_);
  }
}

std::shared_ptr<OpLocks::Lock> OpLocks::lockOf(const std::string& name) {
  std::lock_guard lk(mu_);
  // A Lock is created on first use and never erased, so a pointer that was handed out stays valid.
  auto& slot = locks_[name];
  if (!slot) slot = std::make_shared<Lock>();
  return slot;
}

bool OpLocks::tryLock(const std::string& name) {
  // Once stopping is set, every attempt to lock fails.
  if (stopping()) return false;
  bool expected = false;
  // Only one caller can turn false into true, so there is exactly one winner.
  return lockOf(name)->held.compare_exchange_strong(expected, true);
}

void OpLocks::unlock(const std::string& name) { lockOf(name)->held.store(false); }

// The record goes before the lock, so a taker polling for the lock never sees
// the old record once the stack is free.
void OpLocks::releaseOp(const std::string& name) {
  // The buffer is marked done and the busy event is cleared before unlock, which comes last.
  actionOutput().finish(name);
  removeBusy(name);
  publishBusy(name, "");
  unlock(name);
}

StackHold OpLocks::lockStack(const std::string& name) {
  if (!tryLock(name)) return {};
  return StackHold(this, name, false);
}

StackHold OpLocks::takeOver(const std::string& name) {
  // A takeover happens only when the running operation has reached a watch and has a stop
  // function; otherwise the stack stays busy.
  std::shared_ptr<BusyOp> held = loadBusy(name);
  if (!held) return {};
  std::function<void()> stop = held->stopFn();
  if (!stop) return {};
  stop();
  const Clock::SteadyTime deadline = clock_.Steady() + takeOverLimit_;
  for (;;) {
    if (clock_.Steady() >= deadline) return {};
    // After the stop, the lock is polled every takeOverStep_ until takeOverLimit_ passes.
    if (tryLock(name)) return StackHold(this, name, false);
    std::shared_ptr<BusyOp> now = loadBusy(name);
    // A different busy record means another taker got the lock first, so this one gives up.
    if (now && now != held) return {};
    SleepFor(clock_, nullptr, takeOverStep_);
  }
}

StackHold OpLocks::lockStackTakingOver(const std::string& name) {
  if (StackHold h = lockStack(name)) return h;
  return takeOver(name);
}

StackHold OpLocks::lockStackAs(const std::string& name, const std::string& action) {
  StackHold bare = lockStackTakingOver(name);
  if (!bare) return {};
  // Setting owner to null keeps bare from unlocking when it is destroyed. The hold returned with a
  // record releases through releaseOp instead.
  bare.owner_ = nullptr;  // the returned hold takes over the unlock
  storeBusy(name, std::make_shared<BusyOp>(action, clock_.Now()));
  actionOutput().start(name, action);
  publishBusy(name, action);
  return StackHold(this, name, true);
}

void OpLocks::storeBusy(const std::string& name, std::shared_ptr<BusyOp> op) {
  std::lock_guard lk(mu_);
  busy_[name] = std::move(op);
}

void OpLocks::removeBusy(const std::string& name) {
  std::lock_guard lk(mu_);
  busy_.erase(name);
}

std::shared_ptr<BusyOp> OpLocks::loadBusy(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = busy_.find(name);
  return it == busy_.end() ? nullptr : it->second;
}

std::string OpLocks::busyWith(const std::string& name) const {
  std::shared_ptr<BusyOp> op = loadBusy(name);
  // A watching operation is reported as not busy, because a new operation may take it over.
  if (!op || op->watching()) return "";
  return op->action();
}

ContextPtr OpLocks::watchable(const ContextPtr& ctx, const std::string& name) {
  std::shared_ptr<BusyOp> op = loadBusy(name);
  if (!op) return ctx;
  std::weak_ptr<BusyOp> weak = op;
  // The hook holds only a weak pointer, so a record already released is left alone. Publishing an
  // empty busy event shows clients that the stack is free to take over.
  return engine::WithWatchHook(ctx, [weak, name](engine::StopFunc stop) {
    auto rec = weak.lock();
    if (!rec) return;
    rec->setStop(std::move(stop));
    publishBusy(name, "");
  });
}

std::string busyLabel(const std::string& action) {
  static const std::map<std::string, std::string> labels = {
      {"up", "starting"},
      {"down", "stopping"},
      {"restart", "restarting"},
      {"update", "updating"},
      {"install", "installing"},
      {"installing", "installing"},
      {"deleting", "being deleted"},
  };
  auto it = labels.find(action);
  // An action that is not in the table is shown as "busy (<action>)".
  return it == labels.end() ? "busy (" + action + ")" : it->second;
}

std::string OpLocks::anotherOperation(const std::string& name) const {
  std::shared_ptr<BusyOp> op = loadBusy(name);
  if (!op) return "another operation is already running on this stack; wait for it to finish";
  auto elapsed = clock_.Now() - op->since();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms < 0) ms = 0;
  // Milliseconds are rounded to the nearest second, so 1499 gives 1s and 1500 gives 2s; a negative
  // clock difference counts as 0.
  auto secs = std::chrono::seconds((ms + 500) / 1000);
  return fmt::format("{} is {} (for {}); wait for it to finish, or watch it in Output", name,
                     busyLabel(op->action()), FormatDuration(secs));
}

std::vector<std::string> OpLocks::waitForOperations(std::chrono::nanoseconds limit) {
  const Clock::SteadyTime deadline = clock_.Steady() + limit;
  bool logged = false;
  for (;;) {
    std::vector<std::shared_ptr<BusyOp>> ops;
    std::vector<std::pair<std::string, std::shared_ptr<Lock>>> locks;
    {
      std::lock_guard lk(mu_);
      for (const auto& [n, op] : busy_) ops.push_back(op);
      for (const auto& [n, l] : locks_) locks.emplace_back(n, l);
    }
    for (const auto& op : ops) {
      // Each round stops every watching operation again, including ones that started watching
      // after the previous round.
      if (auto stop = op->stopFn()) stop();
    }
    std::vector<std::string> held;
    for (const auto& [n, l] : locks) {
      bool expected = false;
      // The probe takes the lock and frees it at once; a lock it cannot take is still held and is
      // listed.
      if (l->held.compare_exchange_strong(expected, true)) {
        l->held.store(false);
      } else {
        held.push_back(n);
      }
    }
    // An empty list means every stack lock was free.
    if (held.empty()) return held;
    if (!logged) {
      // The wait is logged only once, on the first round that finds a held lock.
      Logf("waiting up to {} for [{}]", FormatDuration(limit), Join(held, " "));
      logged = true;
    }
    if (clock_.Steady() >= deadline) return held;
    // When held locks remain and the deadline has not passed, the check repeats every 100 ms.
    SleepFor(clock_, nullptr, std::chrono::milliseconds(100));
  }
}

OpLocks& stackOps() {
  static OpLocks* ops = new OpLocks();  // lives as long as the process
  return *ops;
}

}  // namespace quorl::ops
