/*
 * Tests the secret-change helpers against a small manifest with one plain secret and one secret
 * that only the redis option of a choice brings in.
 */
#include "install/secret_changes.h"

#include <gtest/gtest.h>

#include "install/secrets_file.h"

namespace quorl::install {
namespace {

constexpr std::string_view kApp = R"(services:
  db:
    image: postgres
x-quorl:
  variables:
    - {name: DB_PASSWORD, type: secret}
    - {name: TITLE, type: string}
  choices:
    - id: cache
      default: none
      options:
        - id: none
        - id: redis
          secrets: [REDIS_PASSWORD]
)";

TEST(SecretVars, ManifestSecretsWithTheRecordedChoices) {
  EXPECT_EQ(secretVarsOf(kApp, {}, {}), (std::set<std::string>{"DB_PASSWORD"}));
  // Picking redis makes ApplyChoices declare REDIS_PASSWORD as a secret variable, so it joins the
  // set.
  EXPECT_EQ(secretVarsOf(kApp, {{"cache", "redis"}}, {}),
            (std::set<std::string>{"DB_PASSWORD", "REDIS_PASSWORD"}));
  // Text that fails to parse gives an empty set, not an error.
  EXPECT_TRUE(secretVarsOf("not: [a manifest", {}, {}).empty());
}

TEST(SecretBaseline, OnlyMissingSumsOfNonEmptyValuesAreAdded) {
  const std::map<std::string, std::string> stored{{"A", "kept"}};
  // A keeps its stored sum although before has a new value, C is skipped for being empty, and D is
  // ignored because it is not among the names.
  auto got =
      secretBaseline(stored, {{"A", "new"}, {"B", "b"}, {"C", ""}, {"D", "d"}}, {"A", "B", "C"});
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"A", "kept"}, {"B", secretSum("b")}}));
}

TEST(SecretChangeWarnings, Table) {
  const std::map<std::string, std::string> sums{{"DB_PASSWORD", secretSum("old")},
                                                {"ADMIN_TOKEN", secretSum("tok")}};
  // OTHER has no sum, so it never warns.
  const std::set<std::string> names{"DB_PASSWORD", "ADMIN_TOKEN", "OTHER"};
  struct Case {
    std::string what;
    std::map<std::string, std::string> env;
    bool containers;
    std::vector<std::string> changed;
  };
  // In the emptied-and-missing case, the emptied DB_PASSWORD and the absent ADMIN_TOKEN both hash
  // as the empty string, which differs from their recorded sums.
  const std::vector<Case> cases = {
      {"same values", {{"DB_PASSWORD", "old"}, {"ADMIN_TOKEN", "tok"}}, true, {}},
      {"both changed, sorted",
       {{"DB_PASSWORD", "x"}, {"ADMIN_TOKEN", "y"}},
       true,
       {"ADMIN_TOKEN", "DB_PASSWORD"}},
      {"emptied and missing", {{"DB_PASSWORD", ""}}, true, {"ADMIN_TOKEN", "DB_PASSWORD"}},
      {"no containers", {{"DB_PASSWORD", "x"}}, false, {}},
  };
  for (const auto& c : cases) {
    auto got = secretChangeWarnings(sums, c.env, names, c.containers);
    ASSERT_EQ(got.size(), c.changed.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], c.changed[i] +
                            " changed: the app and its database were set up with the old value "
                            "and keep it, so it may now be refused (\"access denied\"). Put the "
                            "old value back, or change it inside the database too.")
          << c.what;
    }
  }
}

}  // namespace
}  // namespace quorl::install
