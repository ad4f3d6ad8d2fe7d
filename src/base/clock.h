// Clock: the one source of time for behaviour that depends on it (time-outs,
// back-off, schedules), so tests can drive time by hand. RealClock() is the
// process clock; FakeClock moves only when a test calls Advance.
// Both are safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace quorl {

class Context;

class Clock {
 public:
  using SysTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;
  using TimerId = std::uint64_t;

  virtual ~Clock() = default;
  // Wall-clock time, for timestamps shown to people and written to files.
  virtual SysTime Now() = 0;
  // Monotonic time, for measuring intervals.
  virtual SteadyTime Steady() = 0;
  // Calls fn once, on a thread the clock owns, after d has passed (at once when
  // d <= 0). fn must not block for long. Returns an id for StopTimer.
  virtual TimerId AfterFunc(Duration d, std::function<void()> fn) = 0;
  // Cancels a pending call. True when it had not started yet.
  virtual bool StopTimer(TimerId id) = 0;
};

// The process clock (system and steady clocks, one timer thread).
Clock& RealClock();

// Sleeps for d on the clock, or until ctx ends. Returns false when ctx ended
// first. A null ctx never ends.
bool SleepFor(Clock& clock, const Context* ctx, Clock::Duration d);

// A clock for tests: time stands still until Advance moves it; timers that fall
// due run on the thread calling Advance, in due order.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SysTime start = SysTime(std::chrono::seconds(1796000000)));

  SysTime Now() override;
  SteadyTime Steady() override;
  TimerId AfterFunc(Duration d, std::function<void()> fn) override;
  bool StopTimer(TimerId id) override;

  // Moves time forward by d, running the timers that fall due on the way.
  void Advance(Duration d);
  // Number of timers waiting (a test can wait for a sleeper to arrive).
  std::size_t PendingTimers();
  // Blocks (in real time, up to 10 s) until at least n timers are waiting.
  // Returns false when they did not arrive in time.
  bool WaitForTimers(std::size_t n);

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  Duration offset_{0};
  SysTime start_;
  TimerId next_id_ = 1;
  std::multimap<Duration, std::pair<TimerId, std::function<void()>>> timers_;
};

}  // namespace quorl
