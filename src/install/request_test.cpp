/*
 * Tests the request checks, the decoding of bodies, the choice of network action and attachments,
 * the source of the network plan, and the request origin text.
 */
#include "install/request.h"

#include <gtest/gtest.h>

#include "manifest/manifest.h"

namespace quorl::install {
namespace {

TEST(CheckRequest, RefusesNamesValuesAndFolders) {
  struct Case {
    std::string what;
    Request req;
    std::optional<Refusal> want;
  };
  // One refusal text covers every kind of bad name.
  const Refusal badName{400, "invalid name: letters, digits, spaces, '.', '_' and '-' only (max 64)"};
  auto named = [](std::string n) {
    Request r;
    r.name = std::move(n);
    return r;
  };
  auto withValue = [&](std::string k, std::string v) {
    Request r = named("app");
    r.values[k] = v;
    return r;
  };
  auto withFolder = [&](std::string k, std::vector<std::string> f) {
    Request r = named("app");
    r.paths[k] = f;
    return r;
  };
  // A trailing space passes but a leading space or dash fails. Any script's letters pass. The
  // limit is 64 code points. A tab is allowed in values and in folder keys, and invalid UTF-8
  // bytes are not control characters.
  std::vector<Case> cases = {
      {"plain", named("My App 2"), std::nullopt},
      {"trailing space", named("app "), std::nullopt},
      {"letters of any script", named("Café Ünïcode"), std::nullopt},
      {"empty", named(""), badName},
      {"leading space", named(" app"), badName},
      {"leading dash", named("-app"), badName},
      {"slash", named("a/b"), badName},
      {"64 code points", named(std::string(64, 'a')), std::nullopt},
      {"65 code points", named(std::string(65, 'a')), badName},
      {"tab in a value", withValue("NOTE", "a\tb"), std::nullopt},
      {"line feed in a value", withValue("NOTE", "a\nB=1"),
       Refusal{400, "value for NOTE contains control characters"}},
      {"DEL in a value", withValue("NOTE", "a\x7f"),
       Refusal{400, "value for NOTE contains control characters"}},
      {"control in a key", withValue("N\rX", "ok"),
       Refusal{400, "value for N\rX contains control characters"}},
      {"invalid encoding is no control", withValue("NOTE", "\xff\xfe"), std::nullopt},
      {"folder with a line feed", withFolder("MEDIA", {"/a", "/b\n"}),
       Refusal{400, "folder for MEDIA contains control characters"}},
      {"folder key with a tab", withFolder("ME\tDIA", {"/a"}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(checkRequest(c.req), c.want) << c.what;
}

TEST(DecodeRequest, ShapeAndFields) {
  // The bad bodies: empty, cut off, an array, a number where a string value is expected, and a
  // number as the name; all give the same message.
  for (std::string bad : {"", "{", "[1]", R"({"values": {"A": 1}})", R"({"name": 3})"}) {
    auto r = decodeRequest(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid JSON payload");
  }
  // The unknown key is ignored, "networkPlan": {} still sets hasNetworkPlan, and restart is
  // decoded into a policy with a retry count.
  auto r = decodeRequest(R"({"name":"Wiki","app_id":"wiki","unknown":1,
    "values":{"A":"1"},"paths":{"M":["/a","smb://s/x"]},"networkPlan":{},
    "restart":{"policy":"on-failure","retries":3},"givenName":"wiki"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "Wiki");
  EXPECT_EQ(r->values.at("A"), "1");
  EXPECT_EQ(r->paths.at("M").size(), 2u);
  EXPECT_TRUE(r->hasNetworkPlan);
  ASSERT_TRUE(r->restart);
  EXPECT_EQ(r->restart->String(), "on-failure:3");
}

compose::Attachment att(std::string network, std::string service = "") {
  compose::Attachment a;
  a.Network = std::move(network);
  a.Service = std::move(service);
  return a;
}

TEST(NetworkAction, ByRequest) {
  struct Case {
    std::string network;
    bool explicitList;
    bool modes;
    std::string want;
    std::size_t attachments;
  };
  // "bridge" is built in, so it gives no action and no attachment. "lan0" gives one attachment
  // carrying the request's IP. Modes alone give "attach" with no attachment. An explicit list
  // turns "host" into "attach".
  std::vector<Case> cases = {
      {"", false, false, "", 0},        {"bridge", false, false, "", 0},
      {"none", false, false, "none", 0}, {"host", false, false, "host", 0},
      {"lan0", false, false, "attach", 1}, {"bridge", false, true, "attach", 0},
      {"host", true, false, "attach", 1},
  };
  for (const auto& c : cases) {
    Request r;
    r.network = c.network;
    r.ip = "10.0.0.5";
    if (c.explicitList) r.networks = {att("lan1", "web")};
    if (c.modes) r.networkModes["web"] = "host";
    EXPECT_EQ(networkAction(r), c.want) << c.network;
    auto atts = attachments(r);
    ASSERT_EQ(atts.size(), c.attachments) << c.network;
    if (!c.explicitList && c.attachments == 1) {
      EXPECT_EQ(atts[0].IP, "10.0.0.5");
    }
  }
}

TEST(InstallNetworkPlan, RequestThenManifest) {
  auto m = manifest::Parse("services:\n  web:\n    image: x\nx-quorl:\n  networking:\n    web: host\n");
  ASSERT_TRUE(m);
  Request r;
  // The manifest's plan applies when the request has none, a request flagged with an empty plan
  // overrides it, and an explicit list removes the plan.
  EXPECT_EQ(installNetworkPlan(r, *m), (std::map<std::string, std::string>{{"web", "host"}}));
  r.hasNetworkPlan = true;
  EXPECT_EQ(installNetworkPlan(r, *m), (std::map<std::string, std::string>{}));
  r.networks = {att("lan0")};
  EXPECT_EQ(installNetworkPlan(r, *m), std::nullopt);
}

TEST(RequestOrigin, SchemeOnlyFromTrustedSources) {
  // The scheme comes only from overTLS; an empty host gives "".
  EXPECT_EQ(requestOrigin(false, "box:3567"), "http://box:3567");
  EXPECT_EQ(requestOrigin(true, "box"), "https://box");
  EXPECT_EQ(requestOrigin(true, ""), "");
}

}  // namespace
}  // namespace quorl::install
