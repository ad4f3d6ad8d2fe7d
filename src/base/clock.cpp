/*
 * Implements the process clock, a fake clock for tests, and SleepFor. Both clocks keep timers in a
 * multimap ordered by due time, each entry holding an id and a callback, and both release their
 * lock while a callback runs, so a callback may add or stop timers. The real clock fires timers
 * from one background thread waiting on a condition variable; FakeClock fires them only inside
 * Advance, in due order, moving its offset to each due time first. SleepFor builds on AfterFunc
 * and a context callback and wakes on whichever comes first.
 */
#include "base/clock.h"

#include <thread>

#include "base/context.h"

namespace quorl {
namespace {

// The real clock runs timers on one thread of its own, started on first use
// and kept for the life of the process.
class SystemClock : public Clock {
 public:
  SystemClock() : thread_([this] { Loop(); }) {}
  ~SystemClock() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  SysTime Now() override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() override { return std::chrono::steady_clock::now(); }

  TimerId AfterFunc(Duration d, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    TimerId id = next_id_++;
    timers_.emplace(std::chrono::steady_clock::now() + d, std::make_pair(id, std::move(fn)));
    // Wakes Loop so it can shorten its wait if the new timer is due before the current earliest.
    cv_.notify_all();
    return id;
  }

  bool StopTimer(TimerId id) override {
    std::lock_guard lock(mu_);
    // A linear search by id, since the map is keyed by time; a timer Loop has already taken is not
    // found and false is returned.
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.first == id) {
        timers_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto due = timers_.begin()->first;
      // wait_until may wake early or because a new timer arrived, so the loop rechecks the
      // earliest entry instead of firing straight away.
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      // The callback is moved out and erased before unlocking, so StopTimer cannot find it, and
      // unlocking lets it call AfterFunc without deadlock.
      auto fn = std::move(timers_.begin()->second.second);
      timers_.erase(timers_.begin());
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;  // guards timers_, next_id_, stop_
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::pair<TimerId, std::function<void()>>> timers_;
  TimerId next_id_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

Clock& RealClock() {
  static SystemClock* clock = new SystemClock();  // never destroyed: timers may run at exit
  return *clock;
}

bool SleepFor(Clock& clock, const Context* ctx, Clock::Duration d) {
  // Returns true only when the full duration passed: false if the context is already done or ends
  // first, true at once for a zero or negative duration.
  if (ctx != nullptr && ctx->Done()) return false;
  if (d <= Clock::Duration::zero()) return true;
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  // Shared ownership lets the timer and context callbacks still reach the waiter if they run after
  // SleepFor returns.
  auto w = std::make_shared<Waiter>();
  auto id = clock.AfterFunc(d, [w] {
    std::lock_guard lock(w->mu);
    w->fired = true;
    w->cv.notify_all();
  });
  Context::CallbackId cb = 0;
  auto* mctx = const_cast<Context*>(ctx);
  if (mctx != nullptr) {
    cb = mctx->OnDone([w] {
      std::lock_guard lock(w->mu);
      w->cv.notify_all();
    });
  }
  {
    std::unique_lock lock(w->mu);
    // The predicate makes spurious wakeups and a notify that arrives before the wait harmless.
    w->cv.wait(lock, [&] { return w->fired || (ctx != nullptr && ctx->Done()); });
  }
  // Cleans up whichever of the timer and the context callback did not fire.
  clock.StopTimer(id);
  if (mctx != nullptr) mctx->RemoveOnDone(cb);
  std::lock_guard lock(w->mu);
  return w->fired;
}

FakeClock::FakeClock(SysTime start) : start_(start) {}

Clock::SysTime FakeClock::Now() {
  std::lock_guard lock(mu_);
  return start_ + std::chrono::duration_cast<SysTime::duration>(offset_);
}

Clock::SteadyTime FakeClock::Steady() {
  std::lock_guard lock(mu_);
  // The offset plus one hour from the steady epoch; after Advance(5s) this reads 1h5s.
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(offset_)) +
         std::chrono::hours(1);
}

Clock::TimerId FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  // A zero or negative delay runs fn at once on the calling thread, outside the lock, and returns
  // an id although no timer is stored.
  if (d <= Duration::zero()) {
    TimerId id;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
    }
    fn();
    return id;
  }
  std::lock_guard lock(mu_);
  TimerId id = next_id_++;
  // Fake timers are due at an offset, not a wall time; the notify wakes WaitForTimers.
  timers_.emplace(offset_ + d, std::make_pair(id, std::move(fn)));
  changed_.notify_all();
  return id;
}

bool FakeClock::StopTimer(TimerId id) {
  std::lock_guard lock(mu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      timers_.erase(it);
      changed_.notify_all();
      return true;
    }
  }
  return false;
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lock(mu_);
  Duration target = offset_ + d;
  // Timers due up to the target fire in order, with offset_ moved to each due time first so a
  // callback sees Now at its own deadline; a timer a callback adds within the range fires in the
  // same Advance.
  while (!timers_.empty() && timers_.begin()->first <= target) {
    auto it = timers_.begin();
    offset_ = std::max(offset_, it->first);
    auto fn = std::move(it->second.second);
    timers_.erase(it);
    lock.unlock();
    fn();
    lock.lock();
  }
  // max keeps time from moving back if a callback advanced it further.
  offset_ = std::max(offset_, target);
  changed_.notify_all();
}

std::size_t FakeClock::PendingTimers() {
  std::lock_guard lock(mu_);
  return timers_.size();
}

bool FakeClock::WaitForTimers(std::size_t n) {
  std::unique_lock lock(mu_);
  // Gives up after ten real seconds and returns false, so a test does not hang when the timer
  // never comes.
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return timers_.size() >= n; });
}

}  // namespace quorl
