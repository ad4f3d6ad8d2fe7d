/*
 * Tests of the sign-in limiter: key forms for IPv4, IPv4-mapped, IPv6 and non-addresses, the wait
 * table, a failure streak under a FakeClock, grouping by /64, the 24-hour sweep, and the per-key
 * and global slot limits.
 */
#include "auth/limiter.h"

#include <gtest/gtest.h>

namespace quorl::auth {
namespace {

using namespace std::chrono_literals;

TEST(SigninLimit, Keys) {
  struct Case {
    std::string addr, key;
  };
  // "::1" keeps only its zero prefix, and the scoped and non-address values come back unchanged.
  std::vector<Case> cases = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"not an address", "not an address"},
      {"@", "@"},
  };
  for (const auto& c : cases) EXPECT_EQ(limitKey(c.addr), c.key) << c.addr;
}

TEST(SigninLimit, Waits) {
  std::vector<std::pair<int, std::chrono::seconds>> want = {
      {1, 0s}, {4, 0s}, {5, 1s}, {6, 2s}, {7, 4s}, {12, 128s}, {13, 256s}, {14, 300s}, {60, 300s}};
  for (auto [n, w] : want) EXPECT_EQ(signinWaitAfter(n), w) << n;
}

TEST(SigninLimit, FailuresInARowThenSuccess) {
  FakeClock clock;
  SigninLimit l(clock);
  for (int i = 1; i <= 4; i++) {
    EXPECT_EQ(l.fail("10.0.0.1"), i);
    EXPECT_LE(l.wait("10.0.0.1").count(), 0) << "no wait after failure " << i;
  }
  EXPECT_EQ(l.fail("10.0.0.1"), 5);
  EXPECT_EQ(l.wait("10.0.0.1"), 1s);
  // At exactly the end time the wait is zero, which counts as no wait.
  clock.Advance(1s);
  EXPECT_LE(l.wait("10.0.0.1").count(), 0);
  EXPECT_EQ(l.fail("10.0.0.1"), 6);
  EXPECT_EQ(l.wait("10.0.0.1"), 2s);
  // Failures 7 to 14 bring the streak to 14, the first capped wait.
  for (int i = 7; i <= 14; i++) l.fail("10.0.0.1");
  EXPECT_EQ(l.wait("10.0.0.1"), 300s);
  EXPECT_LE(l.wait("10.0.0.2").count(), 0) << "IPv4 addresses count one by one";

  l.ok("10.0.0.1");
  EXPECT_LE(l.wait("10.0.0.1").count(), 0);
  EXPECT_EQ(l.fail("10.0.0.1"), 1);
}

TEST(SigninLimit, GroupsShareOneCount) {
  FakeClock clock;
  SigninLimit l(clock);
  // Four addresses in 2001:db8::/64 share one record with a fifth. The fifth failure therefore
  // starts a 1 s wait for every address in that /64.
  for (int i = 0; i < 4; i++) l.fail("2001:db8::" + std::to_string(i + 1));
  EXPECT_EQ(l.fail("2001:db8::ffff:1"), 5);
  EXPECT_EQ(l.wait("2001:db8::9"), 1s);
  EXPECT_LE(l.wait("2001:db8:0:1::9").count(), 0) << "another /64";
  EXPECT_EQ(l.fail("192.0.2.1"), 1);
  EXPECT_EQ(l.fail("::ffff:192.0.2.1"), 2) << "IPv4-mapped counts with its IPv4 form";
}

TEST(SigninLimit, OldFailuresAreForgotten) {
  FakeClock clock;
  SigninLimit l(clock);
  for (int i = 0; i < 6; i++) l.fail("10.0.0.1");
  // 25 hours is past kForgetFailures.
  clock.Advance(25h);
  EXPECT_EQ(l.fail("10.0.0.9"), 1);  // any failure sweeps old records
  EXPECT_LE(l.wait("10.0.0.1").count(), 0);
  EXPECT_EQ(l.fail("10.0.0.1"), 1);
}

TEST(SigninLimit, BusyPerKeyAndOverall) {
  // The real clock is enough, since slots do not depend on time.
  SigninLimit l(RealClock());
  auto first = l.acquire("10.0.0.1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(l.acquire("10.0.0.1")) << "one check per key";
  EXPECT_FALSE(l.acquire("::ffff:10.0.0.1"));
  std::vector<SigninLimit::Release> held;
  for (int i = 2; i <= 8; i++) {
    held.push_back(l.acquire("10.0.0." + std::to_string(i)));
    ASSERT_TRUE(held.back()) << i;
  }
  EXPECT_FALSE(l.acquire("10.0.0.9")) << "a 9th check at once";
  first();
  auto again = l.acquire("10.0.0.9");
  EXPECT_TRUE(again);
  EXPECT_FALSE(l.acquire("10.0.0.1")) << "all slots taken again";
  again();
  EXPECT_TRUE(l.acquire("10.0.0.1"));
  for (auto& r : held) r();
}

}  // namespace
}  // namespace quorl::auth
