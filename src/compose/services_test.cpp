// The services model: ParseServices and WithDependents.
#include "compose/services.h"

#include <gtest/gtest.h>

#include "compose/testutil.h"

namespace quorl::compose {
namespace {

using Strings = std::map<std::string, std::string>;

// The fixture's services come back in document order. The environment supplies WEB_PORT for a
// port, and A and B for db's copied environment.
TEST(ParseServices, AnchorsAndMerges) {
  auto services = ParseServices(testutil::Fixture("anchors.yaml"),
                                {{"WEB_PORT", "9000"}, {"A", "1"}, {"B", "2"}});
  ASSERT_EQ(services.size(), 4u);  // "copy" is an alias, not a mapping of its own
  const auto& web = services[0];
  EXPECT_EQ(web.Name, "web");
  EXPECT_EQ(web.Image, "nginx:1.25");
  EXPECT_EQ(web.Env, (Strings{{"TZ", "UTC"}, {"LOG", "info"}}));  // merged in
  EXPECT_EQ(web.Annotations, (Strings{{"team", "media"}}));
  // PortMap fields are host, container, protocol; the 9000 comes from WEB_PORT.
  EXPECT_EQ(web.Ports,
            (std::vector<PortMap>{{9000, 80, "tcp"}, {8443, 443, "tcp"}, {5353, 53, "udp"}}));
  ASSERT_EQ(web.Volumes.size(), 2u);
  // VolMount fields in order: Source, Name, Dest, ReadOnly, Options.
  EXPECT_EQ(web.Volumes[0], (VolMount{"/srv/a", "", "/a", true, {"ro", "z"}}));
  EXPECT_EQ(web.Volumes[1], (VolMount{"", "data", "/var/lib/x", false, {}}));
  EXPECT_EQ(web.DependsOn, (std::vector<std::string>{"db"}));
  EXPECT_FALSE(web.Built);
  EXPECT_FALSE(web.NetworkHost);

  const auto& db = services[1];
  // env_file copies the whole environment first; later entries win; only the
  // ends of an item lose double quotes.
  EXPECT_EQ(db.Env, (Strings{{"A", "3"}, {"B", "2"}, {"WEB_PORT", "9000"}, {"Q", "\"x"}}));
  EXPECT_EQ(db.DependsOn, (std::vector<std::string>{"cache"}));
  EXPECT_TRUE(db.NetworkHost);
  EXPECT_FALSE(db.NetworkNone);

  const auto& cache = services[2];
  EXPECT_TRUE(cache.Built);  // pull_policy: build without a build key
  EXPECT_TRUE(cache.NetworkNone);
  EXPECT_EQ(cache.Env, (Strings{{"TZ", "UTC"}, {"LOG", "debug"}}));
  EXPECT_TRUE(cache.Ports.empty());
  EXPECT_EQ(cache.Stashed, (std::vector<PortMap>{{6379, 6379, "tcp"}}));
  EXPECT_TRUE(services[3].Built);
}

TEST(ParseServices, UnsetPortVariableIsLeftOut) {
  // With no environment, ${WEB_PORT}:80 expands to ":80", which is rejected, yet the service
  // itself is still listed.
  auto services = ParseServices("services:\n  web:\n    ports: [\"${WEB_PORT}:80\"]\n");
  ASSERT_EQ(services.size(), 1u);
  EXPECT_TRUE(services[0].Ports.empty());
}

// Same environment and same list entry in both texts: only the env_file key decides whether B is
// copied in, and the list's A=3 overrides the copied A.
TEST(ParseServices, EnvFileOnlyWhenPresent) {
  Env env = {{"A", "1"}, {"B", "2"}};
  auto with = ParseServices("services:\n  a:\n    env_file: .env\n    environment: [A=3]\n", env);
  auto without = ParseServices("services:\n  a:\n    environment: [A=3]\n", env);
  ASSERT_EQ(with.size(), 1u);
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(with[0].Env, (Strings{{"A", "3"}, {"B", "2"}}));
  EXPECT_EQ(without[0].Env, (Strings{{"A", "3"}}));
}

TEST(ParseServices, UnreadableDocumentsGiveNothing) {
  // Each text either fails to parse, has no mapping at its top, has no services mapping, or has no
  // service whose value is a mapping.
  for (std::string text :
       {"", "# only a comment\n", "services: [", "- a\n- b\n", "name: x\n", "services: [a, b]\n",
        "services:\n", "a: *nowhere\n", "services:\n  a: 1\n  b: [x]\n"}) {
    EXPECT_TRUE(ParseServices(text).empty()) << text;
  }
}

// Here c depends on b through the mapping form. So {a} reaches c through b, {d, b} comes back in
// document order, and the unknown name x gives nothing.
TEST(WithDependents, Closure) {
  constexpr std::string_view text = R"(services:
  a: {image: x}
  b: {depends_on: [a]}
  c:
    depends_on:
      b: {condition: service_healthy}
  d: {image: y}
)";
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{"a"}, {"a", "b", "c"}},      {{"c"}, {"c"}}, {{"x"}, {}},
      {{"d", "b"}, {"b", "c", "d"}}, {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithDependents(text, c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(ParseProblem, NamesTheLine) {
  EXPECT_EQ(ParseProblem("services:\n  a: {image: x}\n"), "");
  EXPECT_EQ(ParseProblem("services: {}\n"), "");
  EXPECT_EQ(ParseProblem(""), "compose is not a YAML mapping");
  EXPECT_EQ(ParseProblem("services:\n  a:\n    image: x\n   ports: [1]\n").rfind("parse compose: line 4", 0),
            0u);
}

}  // namespace
}  // namespace quorl::compose
