/*
 * Checks both settings rules in a table and against a set of engines: the level read back and the
 * check always agree on what is in range, and a stored restart default survives only when its
 * engine lists the policy.
 */
#include "updates/user_settings.h"

#include <gtest/gtest.h>

namespace quorl::updates {
namespace {

TEST(WizardDetail, LevelInEffectAndCheck) {
  struct Case {
    std::int64_t stored;
    std::int64_t inEffect;
    bool accepted;
  };
  // 0, 4, 7 and -2 each read as 1 and are refused; 1, 2 and 3 read as themselves and pass.
  for (const Case& c : std::vector<Case>{{0, 1, false},
                                         {1, 1, true},
                                         {2, 2, true},
                                         {3, 3, true},
                                         {4, 1, false},
                                         {7, 1, false},
                                         {-2, 1, false}}) {
    EXPECT_EQ(WizardDetailOf(c.stored), c.inEffect) << c.stored;
    auto st = CheckWizardDetail(c.stored);
    EXPECT_EQ(st.has_value(), c.accepted) << c.stored;
    if (!st) {
      EXPECT_EQ(st.error().message(), "detail must be 1, 2 or 3");
    }
  }
}

TEST(RestartDefaults, StoredEntryOnlyWhenTheEngineTakesIt) {
  engine::Capabilities podman, appjail, none;
  podman.restartPolicies = {"unless-stopped", "always", "on-failure", "no"};
  appjail.restartPolicies = {"unless-stopped", "always", "no"};
  const std::map<std::string, std::string> stored = {
      {"podman", "on-failure:3"}, {"appjail", "on-failure:2"}, {"missing", "always"}};
  // "missing" has a stored "always" but an empty policy list, so it gets no entry and the map
  // holds two keys.
  auto got = RestartDefaults(stored, {{"podman", podman}, {"appjail", appjail}, {"missing", none}});
  ASSERT_EQ(got.size(), 2u);  // an engine that takes no policy is left out
  EXPECT_EQ(got["podman"], (compose::Restart{"on-failure", 3}));
  // appjail has no on-failure: the entry is ignored, not answered.
  EXPECT_EQ(got["appjail"], (compose::Restart{"unless-stopped", 0}));
  // Unset and unreadable entries read as unless-stopped.
  EXPECT_EQ(DefaultRestartFor({}, "podman", podman), (compose::Restart{"unless-stopped", 0}));
  // "sometimes" is not a restart value ParseRestart takes, so the stored entry yields the
  // unless-stopped default with 0 retries.
  EXPECT_EQ(DefaultRestartFor({{"podman", "sometimes"}}, "podman", podman),
            (compose::Restart{"unless-stopped", 0}));
}

}  // namespace
}  // namespace quorl::updates
