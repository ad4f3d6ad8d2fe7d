// PassEnv: handing environment-file variables to a service.
#include "compose/env.h"

#include <gtest/gtest.h>

#include "compose/services.h"
#include "compose/testutil.h"

namespace quorl::compose {
namespace {

using testutil::HasLine;
using testutil::Items;
using testutil::Keys;
using testutil::TextAt;

// Header, standalone and trailing comments let the tests check that the edit keeps all three
// kinds.
constexpr std::string_view kList = R"(# stack header
services:
  web:
    image: nginx
    # keep this comment
    environment:
      - A=1 # first
  db:
    image: postgres
)";

TEST(PassEnv, ListForm) {
  // A is already set and is skipped, the repeated B is added once and the empty name adds nothing.
  // That leaves exactly A=1 and B=${B}.
  auto out = PassEnv(kList, "web", {"A", "B", "B", ""});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(Items(*out, {"services", "web", "environment"}),
            (std::vector<std::string>{"A=1", "B=${B}"}));
  EXPECT_TRUE(HasLine(*out, "# stack header"));
  EXPECT_TRUE(HasLine(*out, "# keep this comment"));
  EXPECT_TRUE(HasLine(*out, "- A=1 # first"));
  // The entry reads back as a pass-through of the environment file.
  auto services = ParseServices(*out, {{"B", "2"}});
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].Env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));
}

TEST(PassEnv, Rows) {
  // Each row either expects exactly err or checks the list items or mapping keys found at path.
  struct Case {
    std::string name;
    std::string compose;
    std::string service;
    std::vector<std::string> names;
    std::string err;                     // empty: success
    std::vector<std::string> path;       // where to look
    std::vector<std::string> wantItems;  // list form
    std::vector<std::string> wantKeys;   // mapping form
  } cases[] = {
      {"creates the list",
       "services:\n  web:\n    image: x\n",
       "web",
       {"B"},
       "",
       {"services", "web", "environment"},
       {"B=${B}"},
       {}},
      {"first service by empty name",
       "services:\n  web:\n    image: x\n  db:\n    image: y\n",
       "",
       {"C"},
       "",
       {"services", "web", "environment"},
       {"C=${C}"},
       {}},
      {"mapping form",
       "services:\n  web:\n    environment:\n      A: 1\n",
       "web",
       {"A", "B"},
       "",
       {"services", "web", "environment"},
       {},
       {"A", "B"}},
      {"item without =",
       "services:\n  web:\n    environment: [A]\n",
       "web",
       {"A", "D"},
       "",
       {"services", "web", "environment"},
       {"A", "D=${D}"},
       {}},
      {"null environment",
       "services:\n  web:\n    environment:\n",
       "web",
       {"A"},
       "the service's environment is neither a list nor a mapping",
       {},
       {},
       {}},
      {"unknown service",
       "services:\n  web: {}\n",
       "api",
       {"A"},
       "no service named \"api\"",
       {},
       {},
       {}},
      {"no services", "name: x\n", "web", {"A"}, "compose has no services", {}, {}, {}},
      {"not a mapping", "- a\n", "web", {"A"}, "compose is not a YAML mapping", {}, {}, {}},
      {"empty text", "", "web", {"A"}, "compose is not a YAML mapping", {}, {}, {}},
  };
  // Error rows compare the whole message. An empty wantItems or wantKeys skips that check.
  for (const auto& c : cases) {
    auto out = PassEnv(c.compose, c.service, c.names);
    if (!c.err.empty()) {
      ASSERT_FALSE(out.has_value()) << c.name;
      EXPECT_EQ(out.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
    if (!c.wantItems.empty()) {
      EXPECT_EQ(Items(*out, c.path), c.wantItems) << c.name;
    }
    if (!c.wantKeys.empty()) {
      EXPECT_EQ(Keys(*out, c.path), c.wantKeys) << c.name;
      // Every mapping-form row passes B, so its value is checked as the literal "${B}",
      // unexpanded.
      EXPECT_EQ(TextAt(*out, {"services", "web", "environment", "B"}), "${B}") << c.name;
    }
  }
  // A parse failure is wrapped with the "parse compose: " prefix, so only that prefix is checked.
  auto bad = PassEnv("services: [", "web", {"A"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("parse compose: ")) << bad.error().message();
}

TEST(PassEnv, SharedServiceIsUnsharedFirst) {
  // api is an alias of web. Adding B to api must unshare it first, so that web keeps only A=1.
  constexpr std::string_view text = R"(services:
  web: &base
    image: nginx
    environment: [A=1]
  api: *base
)";
  auto out = PassEnv(text, "api", {"B"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(Items(*out, {"services", "api", "environment"}),
            (std::vector<std::string>{"A=1", "B=${B}"}));
  EXPECT_EQ(Items(*out, {"services", "web", "environment"}), (std::vector<std::string>{"A=1"}));
}

}  // namespace
}  // namespace quorl::compose
