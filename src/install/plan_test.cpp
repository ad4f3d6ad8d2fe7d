/*
 * Tests the plan builders: path hints made from variable names, app-owned default folders moved
 * under the chosen app-data location, and a whole MakePlan over a small manifest. The plan is
 * checked as values, as encoded JSON and after decoding it back.
 */
#include "install/plan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "manifest/manifest.h"

namespace quorl::install {
namespace {

TEST(PathHintFor, MakesAWordOfTheVariablesName) {
  // The app data here ends in "/", which the hint drops. "MEDIA.DIR" has no "path" suffix, so the
  // whole name is slugged. "__" leaves no word, so the fallback "data" is used.
  const std::pair<std::string, std::string> cases[] = {
      {"CONFIG_PATH", "/tank/apps/wiki/config"},
      {"PATH", "/tank/apps/wiki/data"},
      {"MEDIA.DIR", "/tank/apps/wiki/media-dir"},
      {"media.path", "/tank/apps/wiki/media"},
      {"__", "/tank/apps/wiki/data"},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(pathHintFor(name, "/tank/apps/", "wiki"), want) << name;
  }
}

TEST(DefaultPathFor, MovesTheAppsOwnFolderUnderTheChosenLocation) {
  // "/ssd/apps/" has a trailing slash, which the base list drops, so " /ssd/apps/wiki/db ", once
  // its spaces are trimmed, still counts as the app's own folder.
  const std::vector<std::string> locations = {"/tank/apps", "/ssd/apps/"};
  struct Case {
    std::string def, appID, want;
  };
  // "/containers/wikidata" stays because only the app ID followed by "/" or the end counts.
  // "/media" matches no base, an empty app ID keeps the default, and an empty default gives the
  // hint.
  const Case cases[] = {
      {"/containers/wiki/config", "wiki", "/tank/apps/wiki-2/config"},
      {"/containers/wiki", "wiki", "/tank/apps/wiki-2"},
      {" /ssd/apps/wiki/db ", "wiki", "/tank/apps/wiki-2/db"},
      {"/containers/wikidata", "wiki", "/containers/wikidata"},
      {"/media", "wiki", "/media"},
      {"/containers/wiki/config", "", "/containers/wiki/config"},
      {"", "wiki", "HINT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(defaultPathFor(c.def, c.appID, locations, "/tank/apps", "wiki-2", "HINT"), c.want)
        << c.def;
  }
}

TEST(MakePlan, FillsTheRequestWithEveryVariablesDefault) {
  const std::string text = R"(services:
  web:
    image: wiki
x-quorl:
  variables:
    - {name: WEB_PORT, type: port, default: "8080"}
    - {name: DATA_PATH, type: path, default: /containers/wiki/data}
    - {name: CACHE_PATH, type: path}
    - {name: DB_PASSWORD, type: secret}
    - {name: API_KEY, type: secret, optional: true}
    - {name: ADMIN_PASSWORD, type: secret, optional: true, generate: false}
    - {name: DEBUG, type: bool, default: "TRUE", "on": "1"}
    - {name: TLS, type: bool, default: "no", "on": "yes"}
    - {name: TITLE, default: My wiki}
)";
  auto m = manifest::Parse(text);
  ASSERT_TRUE(m) << m.error().message();
  // Fields in order: app ID "wiki", no name of the user's own, stack "wiki-2", engine, one offered
  // location, and the chosen app data.
  PlanFor p{"wiki", "", "wiki-2", "podman", {"/tank/apps"}, "/tank/apps"};
  Request plan = MakePlan(*m, text, p);
  // CACHE_PATH has no default, so it gets its hint. Every secret, optional or not, starts empty.
  // TLS's default "no" is not its on text, so it gets the off text "false".
  const std::map<std::string, std::string> values = {
      {"WEB_PORT", "8080"},
      {"DATA_PATH", "/tank/apps/wiki-2/data"},
      {"CACHE_PATH", "/tank/apps/wiki-2/cache"},
      {"DB_PASSWORD", ""},
      {"API_KEY", ""},
      {"ADMIN_PASSWORD", ""},
      {"DEBUG", "1"},
      {"TLS", "false"},
      {"TITLE", "My wiki"},
  };
  EXPECT_EQ(plan.values, values);

  nlohmann::json j = nlohmann::json::parse(EncodePlan(plan));
  EXPECT_EQ(j["name"], "wiki-2");
  EXPECT_EQ(j["app_id"], "wiki");
  EXPECT_EQ(j["manifest"], text);
  EXPECT_EQ(j["appData"], "/tank/apps");
  EXPECT_EQ(j["engine"], "podman");
  EXPECT_EQ(j["paths"], (nlohmann::json{{"CACHE_PATH", {"/tank/apps/wiki-2/cache"}},
                                        {"DATA_PATH", {"/tank/apps/wiki-2/data"}}}));
  // The plan fills none of these fields, so EncodePlan must leave each key out.
  for (const char* absent : {"tag", "network", "ip", "mac", "networks", "networkPlan",
                             "networkModes", "choices", "givenName", "restart"}) {
    EXPECT_FALSE(j.contains(absent)) << absent;
  }
  // The user's own name is kept; what the request decodes back is the plan.
  p.name = "My Wiki";
  Request named = MakePlan(*m, text, p);
  EXPECT_EQ(named.name, "My Wiki");
  // Encoding and then decoding must give back the same values, paths and user's name.
  auto back = decodeRequest(EncodePlan(named));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->values, named.values);
  EXPECT_EQ(back->paths, named.paths);
  EXPECT_EQ(back->name, "My Wiki");
}

}  // namespace
}  // namespace quorl::install
