/*
 * Turns client addresses into limiter keys and keeps all limiter state under one mutex. One part
 * is the set of keys with a check in flight plus a count of free global slots. The other is a
 * failure record per key with its streak, the time its wait ends and the time of its last failure.
 * The Release from acquire is what gives both slots back.
 */
#include "auth/limiter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace quorl::auth {

std::string limitKey(std::string_view addr) {
  const std::string a(addr);
  in_addr v4{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) {
    char buf[INET_ADDRSTRLEN];
    return ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
  }
  in6_addr v6{};
  // Text that is not an address, such as the scoped "fe80::1%eth0", is its own key.
  if (::inet_pton(AF_INET6, a.c_str(), &v6) != 1) return a;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    char buf[INET_ADDRSTRLEN];
    return ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
  }
  // Zeroing the low 64 bits collapses an IPv6 address to its /64, so "::1" gives "::/64".
  std::memset(&v6.s6_addr[8], 0, 8);
  char buf[INET6_ADDRSTRLEN];
  return std::string(::inet_ntop(AF_INET6, &v6, buf, sizeof buf)) + "/64";
}

std::chrono::seconds signinWaitAfter(std::int64_t n) {
  if (n <= kFreeFailures) return std::chrono::seconds(0);
  // n=5 gives shift 0 and 1 s, and n=13 gives 256 s. From n=14 the 512 s exceeds the cap, so 300 s
  // is returned. Limiting the shift to 10 keeps the power of two small for very long streaks.
  const std::int64_t shift = std::min<std::int64_t>(n - kFreeFailures - 1, 10);
  return std::min(std::chrono::seconds(std::int64_t{1} << shift), kMaxSigninWait);
}

SigninLimit::SigninLimit(Clock& clock, int slots) : clock_(clock), free_(slots) {}

SigninLimit::Release SigninLimit::acquire(std::string_view addr) {
  std::string key = limitKey(addr);
  std::lock_guard lock(mu_);
  if (inFlight_.contains(key) || free_ <= 0) return {};
  inFlight_.insert(key);
  --free_;
  // The Release holds this, so the limiter must outlive it. The empty Release returned above frees
  // nothing.
  return [this, key] {
    std::lock_guard lock(mu_);
    inFlight_.erase(key);
    ++free_;
  };
}

Clock::Duration SigninLimit::wait(std::string_view addr) {
  std::string key = limitKey(addr);
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return Clock::Duration(0);
  // A record without an end time has fewer than five failures, and -1 reports that there is no
  // wait.
  if (it->second.until == Clock::SysTime{}) return Clock::Duration(-1);
  return it->second.until - clock_.Now();
}

std::int64_t SigninLimit::fail(std::string_view addr) {
  std::string key = limitKey(addr);
  std::lock_guard lock(mu_);
  const auto now = clock_.Now();
  // The sweep runs before counting, so a key whose own streak is older than 24 hours starts again
  // at 1.
  std::erase_if(m_, [&](const auto& kv) { return now - kv.second.last > kForgetFailures; });
  Tries& t = m_[key];
  t.n++;
  t.last = now;
  if (t.n > kFreeFailures) t.until = now + signinWaitAfter(t.n);
  return t.n;
}

void SigninLimit::ok(std::string_view addr) {
  std::string key = limitKey(addr);
  std::lock_guard lock(mu_);
  m_.erase(key);
}

}  // namespace quorl::auth
