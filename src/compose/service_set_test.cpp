// Service set edits and changed-service detection.
#include "compose/service_set.h"

#include <gtest/gtest.h>

#include "compose/testutil.h"
#include "yaml/parser.h"

namespace quorl::compose {
namespace {

using testutil::HasLine;
using testutil::Items;
using testutil::Keys;
using testutil::TextAt;
using V = std::vector<std::string>;

// The leading and trailing comments let the add test check that comments outside services survive.
constexpr std::string_view kBase = R"(# my stack
services:
  web:
    image: nginx
# trailing note
)";

// The fragment is indented four blanks and starts with a blank line; AddServices strips the common
// indent, and the comment above the first service is moved onto that service's key.
TEST(AddServices, FragmentAtAnyIndentWithComments) {
  constexpr std::string_view fragment = R"(
    # the cache
    cache:
      image: redis # pinned later

    # the worker
    worker:
      image: busybox
      command: ["sleep", "1d"]
)";
  auto out = AddServices(kBase, fragment);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // New services follow the existing one, in fragment order.
  EXPECT_EQ(Keys(*out, {"services"}), (V{"web", "cache", "worker"}));
  for (auto line : {"# my stack", "# the cache", "image: redis # pinned later", "# the worker",
                    "# trailing note"}) {
    EXPECT_TRUE(HasLine(*out, line)) << line << "\n" << *out;
  }
  // The flow list inside the fragment comes through as two items.
  EXPECT_EQ(Items(*out, {"services", "worker", "command"}), (V{"sleep", "1d"}));
}

TEST(AddServices, Rows) {
  struct Case {
    std::string name, compose, fragment, err;
    V wantServices;
  } cases[] = {
      {"blank fragment", std::string(kBase), "  \n\t\n", "", {"web"}},
      {"creates services", "name: x\n", "a:\n  image: y\n", "", {"a"}},
      {"twice in the fragment",
       std::string(kBase),
       "a: {image: x}\na: {image: y}\n",
       "parse services to add: line 3, column 3: duplicate key \"a\"",
       {}},
      {"already there",
       std::string(kBase),
       "web: {image: x}\n",
       "service \"web\" is already in the compose",
       {}},
      {"only comments",
       std::string(kBase),
       "# nothing here\n",
       "services to add are not a mapping",
       {}},
      {"a list", std::string(kBase), "- a\n- b\n", "services to add are not a mapping", {}},
      {"not a mapping", "- x\n", "a: {}\n", "compose is not a YAML mapping", {}},
  };
  for (const auto& c : cases) {
    auto out = AddServices(c.compose, c.fragment);
    if (!c.err.empty()) {
      ASSERT_FALSE(out.has_value()) << c.name;
      EXPECT_EQ(out.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
    EXPECT_EQ(Keys(*out, {"services"}), c.wantServices) << c.name;
  }
  // An empty fragment returns the compose byte for byte.
  EXPECT_EQ(*AddServices(kBase, ""), kBase);
  // An unclosed flow list fails in the parser, and the error carries the "parse services to add"
  // prefix.
  auto bad = AddServices(kBase, "a: [");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("parse services to add: "));
}

// api uses the short form, db the long form, and worker depends only on the dropped service; ghost
// is not in the document and is ignored.
TEST(DropServices, RemovesReferences) {
  constexpr std::string_view text = R"(services:
  web:
    image: nginx
  api:
    depends_on: [web, db] # both
  db:
    depends_on:
      web:
        condition: service_started
  worker:
    depends_on: [web]
)";
  auto out = DropServices(text, {"web", "ghost"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(Keys(*out, {"services"}), (V{"api", "db", "worker"}));
  // Only web leaves api's list.
  EXPECT_EQ(Items(*out, {"services", "api", "depends_on"}), (V{"db"}));
  auto dbDeps = testutil::At(*out, {"services", "db", "depends_on"});
  ASSERT_TRUE(dbDeps && dbDeps->IsMapping());
  EXPECT_TRUE(dbDeps->content.empty());  // the long form stays, empty
  // The emptied mapping is written in flow form on its key's line.
  EXPECT_TRUE(HasLine(*out, "depends_on: {}")) << *out;
  // A short list that becomes empty loses its depends_on key.
  EXPECT_FALSE(testutil::At(*out, {"services", "worker", "depends_on"}));

  // With no names, the input comes back unchanged.
  EXPECT_EQ(*DropServices(text, {}), text);
  // A compose without services is returned as it came, comment kept.
  EXPECT_EQ(*DropServices("name: x # c\n", {"web"}), "name: x # c\n");
}

// base holds both anchors: &base, merged into web, and &env, aliased by api; dropping base must
// keep both values reachable.
TEST(DropServices, AnchorOfDroppedServiceStaysUsable) {
  constexpr std::string_view text = R"(services:
  base: &base
    image: nginx
    environment: &env
      A: 1
  web:
    <<: *base
    ports: ["80:80"]
  api:
    image: api
    environment: *env
)";
  auto out = DropServices(text, {"base"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // The result parses again: no alias is left without its anchor.
  ASSERT_TRUE(yaml::Parse(*out).has_value()) << *out;
  EXPECT_EQ(Keys(*out, {"services"}), (V{"web", "api"}));
  // web still gets image nginx through the merge key, and api still gets its environment through
  // the alias.
  EXPECT_EQ(TextAt(*out, {"services", "web", "image"}), "nginx");
  EXPECT_EQ(TextAt(*out, {"services", "api", "environment", "A"}), "1");
}

// Rows cover a repeated dependency (added once), the empty name meaning the first service, a
// service with no depends_on yet, an unknown dependency, a dependency that is not a mapping, the
// long form, and an unknown target.
TEST(AddDependsOn, Rows) {
  constexpr std::string_view text = R"(services:
  web:
    depends_on: [db]
  db: {image: pg}
  cache: {image: redis}
  long:
    depends_on:
      db: {condition: service_started}
  scalar: x
)";
  struct Case {
    std::string service;
    V deps;
    std::string err;
    V want;
  } cases[] = {
      {"web", {"db", "cache", "cache"}, "", {"db", "cache"}},
      {"", {"cache"}, "", {"db", "cache"}},
      {"cache", {"db"}, "", {"db"}},
      {"web", {"ghost"}, "depends_on \"ghost\": no service named \"ghost\"", {}},
      {"web", {"scalar"}, "depends_on \"scalar\": service \"scalar\" is not a mapping", {}},
      {"long", {"cache"}, "service \"long\" uses the long depends_on form; cannot add to it", {}},
      {"nope", {"db"}, "no service named \"nope\"", {}},
  };
  for (const auto& c : cases) {
    auto out = AddDependsOn(text, c.service, c.deps);
    if (!c.err.empty()) {
      ASSERT_FALSE(out.has_value()) << c.err;
      EXPECT_EQ(out.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().message();
    // The empty-service row is checked on web, the first service.
    std::string name = c.service.empty() ? "web" : c.service;
    EXPECT_EQ(Items(*out, {"services", name, "depends_on"}), c.want) << name;
  }
  // No dependencies: the text comes back unchanged.
  EXPECT_EQ(*AddDependsOn(text, "web", {}), text);
}

// Three rewrites with the same meaning. Services are compared as decoded data dumped to JSON with
// sorted keys, so indentation, key order, quote style, comments, anchors and merge keys do not
// register.
TEST(ChangedServices, FormOnlyChangesReportNothing) {
  constexpr std::string_view before = R"(services:
  web:
    image: nginx
    environment:
      A: "1"
      B: two
    ports: [8080:80]
  api:
    image: api
    environment:
      A: "1"
      B: two
)";
  const std::string forms[] = {
      // re-indented and keys reordered
      "services:\n    api:\n        environment:\n            B: two\n            A: '1'\n"
      "        image: api\n    web:\n        ports:\n          - \"8080:80\"\n        image: "
      "nginx\n"
      "        environment: {A: \"1\", B: two}\n",
      // comments added
      "# header\nservices:\n  web: # the web\n    image: nginx\n    environment:\n      A: \"1\"\n"
      "      B: two # two\n    ports: [8080:80]\n  api:\n    image: api\n    environment:\n"
      "      A: \"1\"\n      B: two\n",
      // the repeated block shared through an anchor and a merge key
      "x-env: &env\n  A: \"1\"\n  B: two\nservices:\n  web:\n    image: nginx\n    environment: "
      "*env\n    ports: [8080:80]\n  api:\n    image: api\n    environment:\n      <<: *env\n",
  };
  for (const auto& after : forms) {
    EXPECT_EQ(ChangedServices(before, {}, after, {}), V{}) << after;
  }
}

// worker reads env_file, so any environment change marks it, even of an unused variable; web uses
// TAG and api uses HOST. An unreadable old text gives no old services, so every new one counts; an
// unreadable new text gives none, so nothing is reported. Removed services are never listed
// because only the new services are walked.
TEST(ChangedServices, Rows) {
  constexpr std::string_view text = R"(services:
  web:
    image: "nginx:${TAG}"
  api:
    image: api
    environment: ["URL=http://x/${HOST}"]
  worker:
    image: w
    env_file: .env
  plain:
    image: p
)";
  struct Case {
    std::string name;
    std::string oldCompose;
    Env oldEnv;
    std::string newCompose;
    Env newEnv;
    V want;
  } cases[] = {
      {"env change hits users and env_file",
       std::string(text),
       {{"TAG", "1"}, {"HOST", "a"}},
       std::string(text),
       {{"TAG", "2"}, {"HOST", "a"}},
       {"web", "worker"}},
      {"unused variable",
       std::string(text),
       {{"X", "1"}},
       std::string(text),
       {{"X", "2"}},
       {"worker"}},
      {"same env", std::string(text), {{"TAG", "1"}}, std::string(text), {{"TAG", "1"}}, {}},
      {"new service, removed one not listed, sorted",
       "services:\n  b: {image: b}\n  gone: {image: g}\n",
       {},
       "services:\n  z: {image: z}\n  b: {image: b}\n  a: {image: a}\n",
       {},
       {"a", "z"}},
      {"old text unreadable", "services: [", {}, "services:\n  a: {image: a}\n", {}, {"a"}},
      {"new text unreadable", "services:\n  a: {image: a}\n", {}, "services: [", {}, {}},
      // Values that would break a text-level expansion: the change is still seen.
      {"value with colon-space",
       "services:\n  a:\n    command: echo $MSG\n",
       {{"MSG", "x"}},
       "services:\n  a:\n    command: echo $MSG\n",
       {{"MSG", "a: b"}},
       {"a"}},
      {"value with hash",
       "services:\n  a:\n    command: echo $MSG\n",
       {{"MSG", "x"}},
       "services:\n  a:\n    command: echo $MSG\n",
       {{"MSG", "x #y"}},
       {"a"}},
      {"value with quote",
       "services:\n  a:\n    image: \"$IMG\"\n",
       {{"IMG", "x"}},
       "services:\n  a:\n    image: \"$IMG\"\n",
       {{"IMG", "x\"y"}},
       {"a"}},
      {"value with line break",
       "services:\n  a:\n    command: echo $MSG\n",
       {{"MSG", "x"}},
       "services:\n  a:\n    command: echo $MSG\n",
       {{"MSG", "x\ny: 1"}},
       {"a"}},
  };
  for (const auto& c : cases) {
    // The last four rows put YAML syntax into values; expanding after decoding keeps it as string
    // content, and the change is still seen.
    EXPECT_EQ(ChangedServices(c.oldCompose, c.oldEnv, c.newCompose, c.newEnv), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quorl::compose
