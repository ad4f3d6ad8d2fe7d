// Restart policies read from and written into documents.
#include "compose/restart.h"

#include <gtest/gtest.h>

#include "compose/testutil.h"

namespace quorl::compose {
namespace {

using testutil::HasLine;
using testutil::TextAt;

// Rows: `no` and `false` both read as "no". A service without the key, and one that is only a
// scalar, give "". A merged anchor supplies "always". Unreadable text, empty text and a services
// list give an empty map.
TEST(ServiceRestarts, Rows) {
  constexpr std::string_view text = R"(x-common: &common
  restart: always
services:
  a:
    restart: no
  b:
    restart: false
  c:
    image: x
  d:
    <<: *common
  e: just-a-scalar
  f:
    restart: on-failure:3
)";
  auto got = ServiceRestarts(text);
  std::map<std::string, std::string> want = {{"a", "no"},     {"b", "no"}, {"c", ""},
                                             {"d", "always"}, {"e", ""},   {"f", "on-failure:3"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(ServiceRestarts("not: [yaml").empty());
  EXPECT_TRUE(ServiceRestarts("").empty());
  EXPECT_TRUE(ServiceRestarts("services: [a]").empty());
}

// Cases: "no" beside another policy is ignored, and all "no" gives "no". A missing policy beside
// "always" is Mixed, since "" is its own text. A lone missing or unknown policy gives an empty,
// unmixed result.
TEST(RestartOf, Summary) {
  struct Case {
    std::string compose;
    std::string policy;
    int64_t retries;
    bool mixed;
  } cases[] = {
      {"services:\n  a: {restart: unless-stopped}\n  b: {restart: 'no'}\n", "unless-stopped", 0,
       false},
      {"services:\n  a: {restart: 'no'}\n  b: {restart: false}\n", "no", 0, false},
      {"services:\n  a: {restart: always}\n  b: {image: x}\n", "", 0, true},
      {"services:\n  a: {restart: on-failure:2}\n", "on-failure", 2, false},
      {"services:\n  a: {image: x}\n", "", 0, false},  // the empty text is refused
      {"services:\n  a: {restart: sometimes}\n", "", 0, false},
      {"services: {}\n", "", 0, false},
      {"::: not yaml [", "", 0, false},
  };
  for (const auto& c : cases) {
    auto r = RestartOf(c.compose);
    EXPECT_EQ(r.Policy.Policy, c.policy) << c.compose;
    EXPECT_EQ(r.Policy.Retries, c.retries) << c.compose;
    EXPECT_EQ(r.Mixed, c.mixed) << c.compose;
  }
}

// `a` says no while `b` does not, so only `b` is rewritten. The value is double-quoted, and a's
// line keeps its comment.
TEST(SetRestart, WritesQuotedAndKeepsNo) {
  constexpr std::string_view text = R"(services:
  a:
    image: x
    restart: no # keep me stopped
  b:
    image: y
)";
  auto out = SetRestart(text, {"unless-stopped", 0});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(TextAt(*out, {"services", "a", "restart"}), "no");
  EXPECT_EQ(TextAt(*out, {"services", "b", "restart"}), "unless-stopped");
  EXPECT_TRUE(HasLine(*out, "restart: \"unless-stopped\"")) << *out;
  EXPECT_TRUE(HasLine(*out, "restart: no # keep me stopped")) << *out;

  // Every service says no: all are rewritten, in place.
  auto all =
      SetRestart("services:\n  a:\n    restart: no\n    image: x\n  b:\n    restart: false\n",
                 {"on-failure", 3});
  ASSERT_TRUE(all.has_value()) << all.error().message();
  // When every service says no, all are rewritten, and the key keeps its place ahead of `image`.
  EXPECT_EQ(*all,
            "services:\n  a:\n    restart: \"on-failure:3\"\n    image: x\n  b:\n    restart: "
            "\"on-failure:3\"\n");
  // The written document reads back as the policy that was set.
  EXPECT_EQ(RestartOf(*all).Policy, (Restart{"on-failure", 3}));
}

// `a` gets its own copy holding the new policy and the merged image, while `x-base` keeps
// "always". `b` says no and is left alone.
TEST(SetRestart, MergedServiceGetsItsOwnCopy) {
  constexpr std::string_view text = R"(x-base: &base
  image: x
  restart: always
services:
  a:
    <<: *base
  b:
    <<: *base
    restart: no
)";
  auto out = SetRestart(text, {"unless-stopped", 0});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(TextAt(*out, {"services", "a", "restart"}), "unless-stopped");
  EXPECT_EQ(TextAt(*out, {"services", "a", "image"}), "x");
  EXPECT_EQ(TextAt(*out, {"x-base", "restart"}), "always");
  EXPECT_EQ(TextAt(*out, {"services", "b", "restart"}), "no");
}

// Policy words are case sensitive, and a services list counts as having no services.
TEST(SetRestart, Errors) {
  struct Case {
    std::string compose;
    Restart r;
    std::string err;
  } cases[] = {
      {"services:\n  a: {}\n", {"sometimes", 0}, "unknown restart policy \"sometimes\""},
      {"services:\n  a: {}\n", {"On-failure", 0}, "unknown restart policy \"On-failure\""},
      {"", {"always", 0}, "empty compose"},
      {"name: x\n", {"always", 0}, "compose has no services"},
      {"services: [a]\n", {"always", 0}, "compose has no services"},
  };
  for (const auto& c : cases) {
    auto out = SetRestart(c.compose, c.r);
    ASSERT_FALSE(out.has_value()) << c.compose;
    EXPECT_EQ(out.error().message(), c.err);
  }
  // A parse error comes back as the parser's, without a prefix.
  auto bad = SetRestart("services: [", {"always", 0});
  ASSERT_FALSE(bad.has_value());
  // A parse error must not carry the "parse compose" prefix.
  EXPECT_FALSE(bad.error().message().starts_with("parse compose")) << bad.error().message();
}

}  // namespace
}  // namespace quorl::compose
