#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "daemon/server.h"
#include "daemon/startup.h"
#include "daemon/test_support.h"
#include "http/mux.h"
#include "http/testing.h"

namespace quorl::daemon {
namespace {

using testing::TestServer;

TEST(RouteTable, HasEveryPatternOnce) {
  std::set<std::string_view> seen;
  for (const auto& r : routeTable()) EXPECT_TRUE(seen.insert(r.pattern).second) << r.pattern;
}

// Every route of the table is reached by a request of its method on its
// path, and its handler answers: nothing is left to the router's 404. A
// route without a method is asked with GET; {name} is a stack that exists
// (with an icon); a subtree gets one more segment, except where that segment
// would name something missing and the handler would rightly say so.
TEST(RouteTable, EveryRouteAnswersSomethingOtherThan404) {
  TestServer ts;
  http::Mux api, root;
  registerRoutes(*ts.server, api, root);
  auto addStack = [&] {
    std::filesystem::create_directories(ts.root + "/stacks/web");
    std::ofstream(ts.root + "/stacks/web/compose.yaml")
        << "services:\n  app:\n    image: localhost/web:1\n";
    std::ofstream(ts.root + "/stacks/web/icon.svg") << "<svg/>";
  };
  const std::map<std::string_view, std::pair<std::string, std::string>> samples = {
      {"/catalog/", {"GET", "/catalog/catalog.json"}},
      {"/api/apps/", {"POST", "/api/apps/x/plan"}},
      {"/api/catalogs/", {"POST", "/api/catalogs/reorder"}},
      // The stack router's own answer to what no stack route names: a bad
      // name is refused, an unknown action is its 404.
      {"/api/stacks/", {"GET", "/api/stacks/my.app/x"}},
  };
  for (const auto& route : routeTable()) {
    addStack();  // again after a delete
    const std::size_t slash = route.pattern.find('/');
    std::string method = slash > 0 ? std::string(route.pattern.substr(0, slash - 1)) : "GET";
    std::string path(route.pattern.substr(slash));
    if (auto at = path.find("{name}"); at != std::string::npos) path.replace(at, 6, "web");
    if (path.ends_with('/')) path += "x";
    if (auto it = samples.find(route.pattern); it != samples.end()) {
      std::tie(method, path) = it->second;
    }
    SCOPED_TRACE(method + " " + path);
    EXPECT_EQ(api.Match(method, path), route.pattern);
    auto r = http::MakeRequest(method, path, "{}");
    r.headers().Set("Content-Type", "application/json");
    // A stream (the events, logs) ends at once with its client.
    auto gone = Context::WithCancel(Context::Background());
    gone->Cancel();
    r.SetContext(gone);
    http::ResponseRecorder w;
    root.Serve(w, r);
    EXPECT_NE(w.code(), 404) << w.body();
  }
}

// The API's JSON answers go out compressed to a client that accepts gzip and
// read the same once uncompressed.
TEST(RouteTable, JSONAnswersCompressedForGzipClients) {
  TestServer ts;
  for (int i = 0; i < 20; ++i) {
    std::string dir = ts.root + "/stacks/app" + std::to_string(i);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/compose.yaml") << "services:\n  web:\n    image: localhost/web:1\n";
  }
  http::Mux api, root;
  registerRoutes(*ts.server, api, root);
  auto get = [&](bool gzip) {
    auto r = http::MakeRequest("GET", "/api/stacks");
    if (gzip) r.headers().Set("Accept-Encoding", "gzip, deflate");
    http::ResponseRecorder w;
    root.Serve(w, r);
    return w;
  };
  auto plain = get(false);
  auto packed = get(true);
  ASSERT_EQ(plain.code(), 200);
  EXPECT_EQ(plain.sentHeaders().Get("Content-Encoding"), "");
  ASSERT_GT(plain.body().size(), 1024u);
  EXPECT_EQ(packed.code(), 200);
  EXPECT_EQ(packed.sentHeaders().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.sentHeaders().Get("Content-Type"), "application/json");
  EXPECT_LT(packed.body().size(), plain.body().size() / 4);
  EXPECT_EQ(nlohmann::json::parse(http::Gunzip(packed.body()), nullptr, false),
            nlohmann::json::parse(plain.body()));
}

TEST(RouteTable, Dispatch) {
  TestServer ts;
  http::Mux api, root;
  registerRoutes(*ts.server, api, root);

  // Routes of this file's areas answer here; a route whose area is not built
  // yet answers through the one placeholder (checked below), so this table
  // does not change when an area swaps its handler in.
  struct Case {
    std::string method, target;
    int status;
    std::string bodyStart;  // prefix of the body, or the Location for redirects
  };
  std::vector<Case> cases = {
      {"GET", "/healthz", 200, R"({"status":"ok","version":"0.4.3"})"},
      {"POST", "/healthz", 200, R"({"status":"ok")"},
      {"GET", "/api/about", 200, R"({"version":"0.4.3")"},
      {"POST", "/api/about", 405, "method not allowed"},
      // The list and the event stream serve GET only.
      {"GET", "/api/stacks", 200, "["},
      {"DELETE", "/api/stacks", 405, "method not allowed"},
      {"POST", "/api/events", 405, "method not allowed"},
      {"PUT", "/api/events", 405, "method not allowed"},
      {"GET", "/api/plugins", 200, R"({"plugins":[{"name":"homelab")"},
      {"GET", "/api/catalogs", 200, "[]"},
      {"DELETE", "/api/catalogs/nosuch", 404, "no such catalog"},
      {"GET", "/api/apps?x=1", 301, "/api/apps/?x=1"},
      {"GET", "/api//about", 301, "/api/about"},
      {"GET", "/api/nosuch", 404, "404 page not found"},
      {"GET", "/", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = http::MakeRequest(c.method, c.target);
    http::ResponseRecorder w;
    root.Serve(w, r);
    EXPECT_EQ(w.code(), c.status);
    if (c.status == 301) {
      EXPECT_EQ(w.headers().Get("Location"), c.bodyStart);
    } else {
      EXPECT_TRUE(w.body().starts_with(c.bodyStart)) << w.body();
    }
  }

  // Every route still bound to the placeholder answers 501 through it, also
  // under "/catalog/" (reached without the "/api/" guards).
  for (const auto& route : routeTable()) {
    if (route.handler != &Server::notImplemented) continue;
    const std::size_t slash = route.pattern.find('/');
    std::string method = slash > 0 ? std::string(route.pattern.substr(0, slash - 1)) : "POST";
    std::string path(route.pattern.substr(slash));
    if (auto at = path.find("{name}"); at != std::string::npos) path.replace(at, 6, "web");
    if (path.ends_with('/')) path += "x";
    SCOPED_TRACE(method + " " + path);
    auto r = http::MakeRequest(method, path, "{}");
    r.headers().Set("Content-Type", "application/json");
    http::ResponseRecorder w;
    root.Serve(w, r);
    EXPECT_EQ(w.code(), 501);
    EXPECT_EQ(w.body(), "not implemented\n");
  }

  struct MatchCase {
    std::string method, path, pattern;
  };
  for (const auto& c : std::vector<MatchCase>{
           {"GET", "/api/networks", "GET /api/networks"},
           {"POST", "/api/networks/probe", "POST /api/networks/probe"},
           {"DELETE", "/api/networks/lan0", "DELETE /api/networks/"},
           {"GET", "/api/stacks", "GET /api/stacks"},
           {"GET", "/api/stacks/reorder", "/api/stacks/reorder"},
           {"GET", "/api/stacks/web", "GET /api/stacks/{name}"},
           {"POST", "/api/apps/install", "POST /api/apps/install"},
           {"POST", "/api/apps/size", "POST /api/apps/size"},
           {"GET", "/api/apps/nextcloud/plan", "/api/apps/"},
           {"POST", "/api/catalogs/reorder", "/api/catalogs/"},
       }) {
    EXPECT_EQ(api.Match(c.method, c.path), c.pattern) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace quorl::daemon
