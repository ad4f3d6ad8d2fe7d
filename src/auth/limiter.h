// SigninLimit: the sign-in limiter. Every check of a secret typed into the web
// interface costs one bcrypt comparison; the limiter lets at most 8 run at
// once (one per client key) and makes a key that keeps failing wait longer
// and longer (1 s after the 5th failure in a row, doubling, at most 300 s).
// Keys group addresses: IPv4 one by one, IPv6 by /64. Memory only, one per
// daemon; every method is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace quorl::auth {

inline constexpr int kSigninSlots = 8;
inline constexpr std::int64_t kFreeFailures = 4;
inline constexpr std::chrono::seconds kMaxSigninWait{300};
inline constexpr std::chrono::hours kForgetFailures{24};

// The limiter key of a client address: IPv4 (also IPv4-mapped IPv6) in
// dotted form, IPv6 as its /64 prefix ("2001:db8:1:2::/64"), anything else
// unchanged.
std::string limitKey(std::string_view addr);

// The wait after the n-th failure in a row (zero below the 5th).
std::chrono::seconds signinWaitAfter(std::int64_t n);

class SigninLimit {
 public:
  explicit SigninLimit(Clock& clock = RealClock(), int slots = kSigninSlots);

  // Frees the slots taken by acquire; call it exactly once.
  using Release = std::function<void()>;
  // Takes the key's slot and one of the global slots without waiting. An
  // empty Release means busy: the key already has a check running, or every
  // slot is taken.
  Release acquire(std::string_view addr);
  // How long the key must still wait; zero or negative means no wait.
  Clock::Duration wait(std::string_view addr);
  // Records a failure; returns the failures in a row, this one included.
  // Forgets every key whose latest failure is more than 24 hours old.
  std::int64_t fail(std::string_view addr);
  // Forgets the key's failures.
  void ok(std::string_view addr);

 private:
  struct Tries {
    std::int64_t n = 0;
    Clock::SysTime until{};  // zero until the 5th failure
    Clock::SysTime last{};
  };

  Clock& clock_;
  std::mutex mu_;  // guards m_, inFlight_ and free_
  std::map<std::string, Tries> m_;
  std::set<std::string> inFlight_;
  int free_;
};

}  // namespace quorl::auth
