/*
 * Table tests of the tag grammar, the environment upsert, Retag's choice between editing the
 * environment and editing the compose, and PinService's look-up and error paths.
 */
#include "compose/retag.h"

#include <gtest/gtest.h>

namespace quorl::compose {
namespace {

TEST(RetagTest, ValidTag) {
  for (const std::string& t :
       std::vector<std::string>{"1.0", "latest", "_x", "1.2-alpine3.19", std::string(128, 'a')}) {
    EXPECT_TRUE(ValidTag(t)) << t;
  }
  for (const std::string& t :
       std::vector<std::string>{"", "-1", ".1", "1.0\nEVIL=1", "a:b", "a@sha256:00", "a/b",
                                "${TAG}", "a b", std::string(129, 'a')}) {
    EXPECT_FALSE(ValidTag(t)) << t;
  }
}

TEST(RetagTest, UpsertEnv) {
  struct Case {
    std::string env, want;
  };
  // The TAGGED row shows that only a line starting with "TAG=" matches and that only the first
  // such line is replaced; the indented row shows the indentation is lost.
  const Case cases[] = {
      {"", "TAG=2.0\n"},
      {"A=1", "A=1\nTAG=2.0\n"},
      {"A=1\n", "A=1\nTAG=2.0\n"},
      {"A=1\n  TAG=1.0\nB=2", "A=1\nTAG=2.0\nB=2"},
      {"TAGGED=1\nTAG=1.0\nTAG=0.9\n", "TAGGED=1\nTAG=2.0\nTAG=0.9\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(UpsertEnv(c.env, "TAG", "2.0"), c.want) << c.env;
}

TEST(RetagTest, Retag) {
  const std::string varTag = "services:\n  web:\n    image: app:${TAG}\n";
  const std::string pinned = "services:\n  web:\n    image: app:1.0@sha256:aa\n";
  const std::string two =
      "services:\n  web:\n    image: app:1.0\n  db:\n    image: db:${DB_TAG:-5}\n";
  struct Case {
    std::string name, compose, env, service, wantCompose, wantEnv, wantErr;
  };
  // In the first row the service is empty and the variable tag is set in env while the compose is
  // returned unchanged. In the every-service row, web's literal tag moves in the compose and db's
  // ${DB_TAG:-5} goes to env as DB_TAG=2.0.
  const Case cases[] = {
      {"variable tag with its line", varTag, "TAG=1.0\nX=1\n", "", varTag, "TAG=2.0\nX=1\n", ""},
      {"variable tag without its line, no final newline", varTag, "X=1", "web", varTag,
       "X=1\nTAG=2.0\n", ""},
      {"digest dropped on a new tag", pinned, "", "web", "services:\n  web:\n    image: app:2.0\n",
       "", ""},
      {"every service", two, "", "",
       "services:\n  web:\n    image: app:2.0\n  db:\n    image: db:${DB_TAG:-5}\n", "DB_TAG=2.0\n",
       ""},
      {"unknown service", two, "", "cache", "", "", "no service \"cache\" with an image"},
  };
  for (const auto& c : cases) {
    auto got = Retag(c.compose, c.env, c.service, "2.0");
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.wantErr) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->compose, c.wantCompose) << c.name;
    EXPECT_EQ(got->env, c.wantEnv) << c.name;
  }
}

TEST(RetagTest, PinServiceKeepsOneDigest) {
  std::vector<std::string> asked;
  // asked records each reference handed to the look-up, to show that it gets the expanded
  // "app:1.1" while the result keeps ${TAG}.
  DigestLookup lookup = [&](std::string_view ref) -> Result<std::string> {
    asked.emplace_back(ref);
    return std::string("sha256:new");
  };
  auto got = PinService("services:\n  web:\n    image: app:${TAG}@sha256:old\n", "web",
                        {{"TAG", "1.1"}}, lookup);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "services:\n  web:\n    image: app:${TAG}@sha256:new\n");
  EXPECT_EQ(asked, (std::vector<std::string>{"app:1.1"}));

  auto missing = PinService("services:\n  web:\n    image: app:1\n", "db", {}, lookup);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no service \"db\" with an image");
  // A failing look-up's message reaches the caller without a prefix.
  auto failing = PinService("services:\n  web:\n    image: app:1\n", "web", {},
                            [](std::string_view) -> Result<std::string> { return Fail("down"); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "down");
}

}  // namespace
}  // namespace quorl::compose
