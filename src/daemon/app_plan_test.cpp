// GET /api/apps/<id>/plan over an app of the local seed catalog.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "daemon/server.h"
#include "daemon/test_support.h"
#include "http/mux.h"
#include "http/testing.h"

namespace quorl::daemon {
namespace {

using testing::TestServer;

// One service and three variables: a port, a data path and a secret with no default.
constexpr char kManifest[] = R"(services:
  web:
    image: wiki
x-quorl:
  variables:
    - {name: WEB_PORT, type: port, default: "8080"}
    - {name: DATA_PATH, type: path, default: /containers/wiki/data}
    - {name: DB_PASSWORD, type: secret}
)";

// Seeds a local catalog under the test root with a good app and one whose manifest does not parse,
// then registers the API routes on api.
struct PlanServer {
  PlanServer() : ts({testing::fakeDescriptor("podman", true)}) {
    const std::string dir = ts.root + "/catalog";
    EXPECT_TRUE(MakeDirs(dir + "/manifests"));
    EXPECT_TRUE(WriteFileAtomic(dir + "/catalog.json",
                                R"({"apps":[{"id":"wiki","name":"Wiki"},{"id":"bad"}]})"));
    EXPECT_TRUE(WriteFileAtomic(dir + "/manifests/wiki.yaml", kManifest));
    // An unclosed flow sequence, so parsing fails and the route answers 400.
    EXPECT_TRUE(WriteFileAtomic(dir + "/manifests/bad.yaml", "services: [\n"));
    ts.server->routes(api);
  }
  http::ResponseRecorder get(const std::string& method, const std::string& target) {
    auto r = http::MakeRequest(method, target);
    http::ResponseRecorder w;
    api.Serve(w, r);
    return w;
  }
  TestServer ts;
  http::Mux api;
};

TEST(AppPlanRoute, ProposesTheAppsDefaults) {
  PlanServer s;
  // A saved stack named wiki makes the next free name wiki-2.
  stack::Stack taken;
  taken.name = "wiki";
  taken.compose = "services: {}\n";
  ASSERT_TRUE(s.ts.manager->Save(taken));

  auto w = s.get("GET", "/api/apps/wiki/plan");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  EXPECT_TRUE(w.body().ends_with("}\n"));
  auto j = nlohmann::json::parse(w.body());
  const std::string base = s.ts.server->appDataLocations().front();
  EXPECT_EQ(j["name"], "wiki-2");
  EXPECT_EQ(j["app_id"], "wiki");
  EXPECT_EQ(j["manifest"], kManifest);
  EXPECT_EQ(j["engine"], "podman");
  EXPECT_EQ(j["appData"], base);
  // The path default is moved under the first app-data location and the stack name, e.g.
  // /containers/wiki/data becomes base/wiki-2/data, and the secret without a default is proposed
  // empty.
  EXPECT_EQ(j["values"], (nlohmann::json{{"WEB_PORT", "8080"},
                                         {"DATA_PATH", base + "/wiki-2/data"},
                                         {"DB_PASSWORD", ""}}));
  // paths lists the folders of each path variable.
  EXPECT_EQ(j["paths"], (nlohmann::json{{"DATA_PATH", {base + "/wiki-2/data"}}}));

  // The user's name stays as typed; the folders follow the name it gives.
  j = nlohmann::json::parse(s.get("GET", "/api/apps/wiki/plan?name=%20My%20Wiki%20").body());
  // Spaces around the name are trimmed, and its folder is the lowercased, hyphenated form.
  EXPECT_EQ(j["name"], "My Wiki");
  EXPECT_EQ(j["values"]["DATA_PATH"], base + "/my-wiki/data");
  // An unknown app-data location falls back to the first offered.
  j = nlohmann::json::parse(s.get("GET", "/api/apps/wiki/plan?appData=/elsewhere").body());
  EXPECT_EQ(j["appData"], base);
}

TEST(AppPlanRoute, Refusals) {
  PlanServer s;
  struct Case {
    std::string method, target;
    int status;
    std::string bodyStart;
  };
  // bodyStart is a prefix of the reply; the engine row checks only the status, and wiki/ and wiki
  // fail the id/plan split.
  const Case cases[] = {
      {"GET", "/api/apps/wiki/plan/x", 404, "404 page not found\n"},
      {"GET", "/api/apps/wiki/", 404, "404 page not found\n"},
      {"GET", "/api/apps/wiki", 404, "404 page not found\n"},
      {"POST", "/api/apps/wiki/plan", 405, "method not allowed\n"},
      {"GET", "/api/apps/nosuch/plan", 404, "manifest \"nosuch\" not found in any catalog\n"},
      {"GET", "/api/apps/bad/plan", 400, "manifest: "},
      {"GET", "/api/apps/wiki/plan?engine=appjail", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto w = s.get(c.method, c.target);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_TRUE(w.body().starts_with(c.bodyStart)) << w.body();
  }
  // An empty id, as the router never passes it on.
  auto r = http::MakeRequest("GET", "/api/apps//plan");
  http::ResponseRecorder w;
  // Called directly, bypassing the mux.
  s.ts.server->handleAppRoutes(w, r);
  EXPECT_EQ(w.code(), 404);
}

}  // namespace
}  // namespace quorl::daemon
