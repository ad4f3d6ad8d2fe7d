/*
 * Drives the catalog HTTP routes through the router the daemon registers, with a fake catalog
 * server as the remote end and a TestServer's folder as the cache. Routed builds a request, sends
 * it through the root mux, and returns the status, body and headers it records. The scheduler
 * tests set catalog.json modification times to place fetches in time, then ask catalogAutoDue for
 * a decision or run the scheduler loop on a fake clock. The settings tests read and write the
 * refresh interval through the route and through the stored settings file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/file.h"
#include "base/text.h"
#include "catalog/fake_server.h"
#include "daemon/catalog_scheduler.h"
#include "daemon/server.h"
#include "daemon/settings.h"
#include "daemon/startup.h"
#include "daemon/test_support.h"
#include "http/mux.h"
#include "http/request.h"
#include "http/response.h"
#include "http/testing.h"

namespace quorl::daemon {
namespace {

using namespace std::chrono_literals;
using catalog::testing::FakeCatalogServer;
using testing::TestServer;
using Json = nlohmann::json;

// One recorded reply: status code, body, and the headers that were sent.
struct Reply {
  int status;
  std::string body;
  http::Headers headers;
};

// Routes a request through the API router as the daemon registers it.
struct Routed {
  TestServer ts;
  http::Mux api, root;
  // The TestServer is built with no engines and with the given catalog sources. Routes are
  // registered into api and root once, and every call goes through root.
  explicit Routed(std::vector<catalog::Source> sources = {}) : ts({}, std::move(sources)) {
    registerRoutes(*ts.server, api, root);
  }
  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = http::MakeRequest(method, target, body);
    // Requests other than GET default to a JSON content type. Headers passed in are set
    // afterwards, so they override it.
    if (method != "GET") r.headers().Set("Content-Type", "application/json");
    for (const auto& [k, v] : headers) r.headers().Set(k, v);
    http::ResponseRecorder w;
    root.Serve(w, r);
    return {w.code(), w.body(), w.sentHeaders()};
  }
  std::string catalogDir() const { return ts.root + "/catalog"; }
};

void setMtime(const std::string& path, Clock::SysTime t) {
  // The time is split into whole seconds and the nanosecond rest, and both access and modification
  // times are set to it. For t = 1.5 s this gives {1, 500000000}.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  timespec times[2] = {ts, ts};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(CatalogFiles, TwoCatalogsAddedFetchedMergedAndServed) {
  FakeCatalogServer ep;
  ep.Set("/one/catalog.json", R"({"os":["freebsd"],"apps":[
      {"id":"shared","name":"shared app","icon":"icons/shared.png"},
      {"id":"alpha","name":"Zulu"},
      {"id":"elsewhere","name":"Other OS","os":["windows"]}]})");
  ep.Set("/one/icons/shared.png", "0123456789");
  ep.Set("/two/catalog.json", R"({"apps":[
      {"id":"shared","name":"Shared","description":"told by two","os":["freebsd"]},
      {"id":"beta","name":"beta","os":["freebsd"]}]})");
  ep.Set("/one/manifests/shared.yaml", "name: shared\n");
  Routed rt;
  // Only apps whose os list includes "freebsd" run here. Catalog one's top-level os covers its
  // apps, and "elsewhere" is dropped.
  rt.ts.cat->SetRunsOn([](const std::vector<std::string>& os) {
    return std::find(os.begin(), os.end(), "freebsd") != os.end();
  });
  // The catalog id is the lowercased name, which is also the fake server's path prefix.
  for (const std::string name : {"One", "Two"}) {
    auto rep = rt.call("POST", "/api/catalogs",
                       Json{{"name", name}, {"url", ep.URL("/" + ToLower(name))}}.dump());
    ASSERT_EQ(rep.status, 200) << rep.body;
  }

  auto rep = rt.call("GET", "/catalog/catalog.json");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(rep.headers.Get("Content-Type"), "application/json");
  Json merged = Json::parse(rep.body);
  std::vector<std::string> ids;
  for (const auto& a : merged["apps"]) ids.push_back(a["id"]);
  // The expected order follows app names regardless of case: beta, shared, Zulu.
  EXPECT_EQ(ids, (std::vector<std::string>{"beta", "shared", "alpha"}));
  const Json& shared = merged["apps"][1];
  // The merged "shared" belongs to catalog one, lists both sources, takes its description from
  // two, and has its icon rewritten to a /catalog/ path.
  EXPECT_EQ(shared["catalog"], "one");
  EXPECT_EQ(shared["sources"].size(), 2u);
  EXPECT_EQ(shared["description"], "told by two");
  EXPECT_EQ(shared["icon"], "/catalog/one/icons/shared.png");

  rep = rt.call("GET", "/catalog/one/manifests/shared.yaml");
  ASSERT_EQ(rep.status, 200) << rep.body;
  // With the fake server stopped, the manifest still comes back from the cache.
  ep.Stop();
  rep = rt.call("GET", "/catalog/one/manifests/shared.yaml");
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "name: shared\n");
  EXPECT_EQ(rep.headers.Get("Content-Type"), "text/yaml");

  // A Range request on the ten-byte icon returns 206 with bytes 2 to 5, "2345".
  rep = rt.call("GET", "/catalog/one/icons/shared.png", "", {{"Range", "bytes=2-5"}});
  EXPECT_EQ(rep.status, 206);
  EXPECT_EQ(rep.body, "2345");
  EXPECT_EQ(rep.headers.Get("Content-Range"), "bytes 2-5/10");
  EXPECT_EQ(rep.headers.Get("Content-Type"), "image/png");
}

TEST(CatalogFiles, RoutingAndHeaders) {
  FakeCatalogServer ep;
  ep.Set("/a/manifests/fetched.yaml", "fetched");
  // The source fields are id, name, URL and disabled.
  Routed rt({{"a", "A", ep.URL("/a"), false}});
  const std::string dir = rt.catalogDir();
  ASSERT_TRUE(MakeDirs(dir + "/a/icons"));
  ASSERT_TRUE(MakeDirs(dir + "/icons"));
  ASSERT_TRUE(MakeDirs(dir + "/manifests"));
  ASSERT_TRUE(WriteFileAtomic(dir + "/a/icons/app.svg", "<svg/>"));
  ASSERT_TRUE(WriteFileAtomic(dir + "/a/icons/legacy.webp", "W"));
  ASSERT_TRUE(WriteFileAtomic(dir + "/icons/root.png", "R"));
  ASSERT_TRUE(WriteFileAtomic(dir + "/catalog.json", "{}"));
  ASSERT_TRUE(WriteFileAtomic(dir + "/manifests/seeded.yaml", "seeded"));
  ASSERT_TRUE(WriteFileAtomic(dir + "/a/catalog.json", "{}"));

  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string contentType;
  };
  // ".yaml" is optional in manifest paths. An unknown catalog or app gives 404. Root-level
  // manifests and icons resolve through the legacy lookups, and "fetched.yaml" is found under
  // /catalog/manifests/ from catalog a.
  std::vector<Case> cases = {
      {"/catalog/a/manifests/fetched.yaml", 200, "fetched", "text/yaml"},
      {"/catalog/a/manifests/fetched", 200, "fetched", "text/yaml"},
      {"/catalog/a/manifests/missing.yaml", 404, "manifest not found\n", ""},
      {"/catalog/nosuch/manifests/x.yaml", 404, "manifest not found\n", ""},
      {"/catalog/manifests/seeded.yaml", 200, "seeded", "text/yaml"},
      {"/catalog/manifests/fetched.yaml", 200, "fetched", "text/yaml"},
      {"/catalog/icons/root.png", 200, "R", "image/png"},
      {"/catalog/icons/legacy.webp", 200, "W", "image/webp"},
      {"/catalog/a/icons/app.svg", 200, "<svg/>", "image/svg+xml"},
      {"/catalog/a/icons/none.svg", 404, "404 page not found\n", ""},
      // Folders of the cache are never listed.
      {"/catalog/a/icons/", 404, "404 page not found\n", ""},
      {"/catalog/a", 404, "404 page not found\n", ""},
      {"/catalog/", 404, "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    auto rep = rt.call("GET", c.target);
    EXPECT_EQ(rep.status, c.status) << c.target;
    EXPECT_EQ(rep.body, c.body) << c.target;
    if (!c.contentType.empty()) {
      EXPECT_EQ(rep.headers.Get("Content-Type"), c.contentType) << c.target;
    }
    // Every reply carries the sandbox headers, the 404s included, because they are set before
    // routing.
    EXPECT_EQ(rep.headers.Get("Cache-Control"), "no-cache") << c.target;
    EXPECT_EQ(rep.headers.Get("Content-Security-Policy"), "sandbox") << c.target;
    EXPECT_EQ(rep.headers.Get("X-Content-Type-Options"), "nosniff") << c.target;
  }
}

TEST(CatalogRefresh, BadCatalogKeepsFilesAndNamesTheSource) {
  FakeCatalogServer ep;
  ep.Set("/a/catalog.json", R"({"apps":[{"id":"x"}]})");
  ep.Set("/b/catalog.json", R"({"apps":[]})");
  Routed rt({{"a", "Source A", ep.URL("/a"), false}, {"b", "Source B", ep.URL("/b"), false}});
  auto rep = rt.call("POST", "/api/catalog/refresh");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.body, R"({"status":"refreshed"})");
  EXPECT_EQ(rep.headers.Get("Content-Type"), "application/json");
  ASSERT_TRUE(MakeDirs(rt.catalogDir() + "/a/manifests"));
  ASSERT_TRUE(MakeDirs(rt.catalogDir() + "/b/manifests"));

  // The second refresh breaks only source A. The reply names it on a single line, A keeps its old
  // catalog.json and manifests, and B refreshes and loses its manifests folder.
  ep.Set("/a/catalog.json", R"({"apps":"broken"})");
  rep = rt.call("POST", "/api/catalog/refresh");
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(rep.body.starts_with("Source A: parse catalog.json: ")) << rep.body;
  EXPECT_EQ(Split(TrimSpace(rep.body), "\n").size(), 1u) << rep.body;
  EXPECT_EQ(*ReadFile(rt.catalogDir() + "/a/catalog.json"), R"({"apps":[{"id":"x"}]})");
  EXPECT_TRUE(PathExists(rt.catalogDir() + "/a/manifests"));
  // The good source was refreshed: its manifests are gone.
  EXPECT_FALSE(PathExists(rt.catalogDir() + "/b/manifests"));

  rep = rt.call("GET", "/api/catalog/refresh");
  EXPECT_EQ(rep.status, 405);
  EXPECT_EQ(rep.body, "method not allowed\n");
}

TEST(CatalogScheduler, AutoDue) {
  const Clock::SysTime now = Clock::SysTime(std::chrono::seconds(1796000000));
  struct Case {
    std::string name;
    std::vector<catalog::Source> sources;
    std::map<std::string, std::chrono::seconds> fetchedAgo;  // source -> age of its catalog
    std::optional<std::chrono::seconds> lastAutoAgo;         // the last automatic refresh
    std::chrono::seconds interval;
    bool due;
  };
  const catalog::Source a{"a", "A", "http://127.0.0.1:9/a", false};
  const catalog::Source b{"b", "B", "http://127.0.0.1:9/b", false};
  catalog::Source off = b;
  off.disabled = true;
  // Never-fetched sources are retried at most every 15 minutes. Interval 0 or no sources means
  // never due. Disabled sources count as configured but are left out of the oldest-fetch decision
  // while an enabled source exists.
  std::vector<Case> cases = {
      {"never fetched: at once", {a}, {}, std::nullopt, 6h, true},
      {"never fetched: not again within 15 minutes", {a}, {}, 14min, 6h, false},
      {"never fetched: again after 15 minutes", {a}, {}, 15min, 6h, true},
      {"never fetched: the shorter interval", {a}, {}, 15min, 1h, true},
      {"one of two never fetched", {a, b}, {{"a", 1min}}, 14min, 6h, false},
      {"off", {a}, {}, std::nullopt, 0s, false},
      {"no sources", {}, {}, std::nullopt, 6h, false},
      {"only disabled sources count as configured", {off}, {}, std::nullopt, 6h, true},
      {"fetched within the interval", {a}, {{"a", 5h}}, std::nullopt, 6h, false},
      {"fetched an interval ago", {a}, {{"a", 6h}}, std::nullopt, 6h, true},
      {"oldest enabled decides", {a, b}, {{"a", 1h}, {"b", 7h}}, std::nullopt, 6h, true},
      {"disabled sources do not decide", {a, off}, {{"a", 1h}, {"b", 7h}}, std::nullopt, 6h, false},
      // A source that keeps failing keeps its old fetch time: every check retries.
      {"failing source retried at every check", {a}, {{"a", 7h}}, 1min, 6h, true},
  };
  for (const auto& c : cases) {
    TestServer ts({}, c.sources);
    for (const auto& [id, age] : c.fetchedAgo) {
      std::string p = ts.root + "/catalog/" + id + "/catalog.json";
      ASSERT_TRUE(MakeDirs(ts.root + "/catalog/" + id));
      ASSERT_TRUE(WriteFileAtomic(p, "{}"));
      setMtime(p, now - age);
    }
    // Without a last automatic run, only the fetch times decide.
    if (c.lastAutoAgo) ts.server->setCatalogAuto({now - *c.lastAutoAgo, ""});
    EXPECT_EQ(ts.server->catalogAutoDue(c.interval, now), c.due) << c.name;
  }
}

TEST(CatalogScheduler, RefreshesAtOnceRecordsAndEndsWithTheRootContext) {
  FakeCatalogServer ep;
  ep.Set("/a/catalog.json", R"({"apps":[{"id":"x"}]})");
  FakeClock clock;
  testing::TempDir tmp;
  const std::string root = tmp.str() + "/quorl";
  std::filesystem::create_directories(root + "/stacks");
  auto cat = std::make_shared<catalog::Cache>(
      root + "/catalog",
      std::vector<catalog::Source>{{"a", "A", ep.URL("/a"), false}, {"b", "B", ep.URL("/b"), true}},
      catalog::ClientFor(10s));
  Server server(ServerConfig{root, root + "/stacks", "127.0.0.1:0", {}, &clock},
                std::make_shared<stack::Manager>(root + "/stacks"), cat, BackendSet{});
  auto rootCtx = Context::WithCancel(Context::Background());
  std::thread loop([&] { server.runCatalogScheduler(rootCtx); });
  ASSERT_TRUE(clock.WaitForTimers(1));  // the first check ran at once; then it waits 60 s
  EXPECT_EQ(cat->AppCount("a"), 1);
  auto state = server.catalogAuto();
  // The fake clock has not moved, so the run is recorded at the current fake time.
  EXPECT_EQ(state.at, clock.Now());
  // The disabled source was refreshed too, and failed.
  EXPECT_TRUE(state.err.starts_with("B: fetch catalog.json: GET ")) << state.err;

  auto rep = [&] {
    auto r = http::MakeRequest("GET", "/api/settings/catalog-refresh");
    http::ResponseRecorder w;
    server.handleCatalogRefreshSettings(w, r);
    return Json::parse(w.body());
  }();
  EXPECT_EQ(rep["lastRun"], rfc3339OrEmpty(clock.Now()));
  EXPECT_EQ(rep["lastError"], state.err);
  // nextDue follows a's fetch time plus the default 6h. The disabled, never-fetched b is left out;
  // otherwise the year-one value would show.
  EXPECT_EQ(rep["nextDue"], rfc3339OrEmpty(cat->FetchedAt("a") + 6h));

  // Cancelling the root context ends the scheduler loop, so join returns.
  rootCtx->Cancel();
  loop.join();
}

TEST(CatalogRefreshSettings, GetAndPost) {
  Routed rt({{"a", "A", "http://127.0.0.1:9/a", false}});
  auto get = [&] { return Json::parse(rt.call("GET", "/api/settings/catalog-refresh").body); };
  Json j = get();
  EXPECT_EQ(j["interval"], "6h");
  EXPECT_EQ(j["default"], "6h");
  EXPECT_EQ(j["options"], Json::parse(R"(["off","1h","6h","24h"])"));
  EXPECT_EQ(j["lastRun"], "");
  EXPECT_EQ(j["lastError"], "");
  EXPECT_EQ(j["nextDue"], "0001-01-01T06:00:00Z");  // never fetched: long past

  // An unrelated setting is stored first, so the test can show that a POST leaves it alone.
  ASSERT_TRUE(updateSettings(rt.ts.root, [](Settings& s) { s.defaultEngine = "podman"; }));
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // A string outside the four options and a missing interval give the option message. A number or
  // invalid JSON gives the payload message. The last accepted value, "off", is what stays stored.
  std::vector<Case> cases = {
      {R"({"interval":"24h"})", 200, "{\"interval\":\"24h\"}\n"},
      {R"({"interval":"2h"})", 400, "interval must be off, 1h, 6h or 24h\n"},
      {R"({})", 400, "interval must be off, 1h, 6h or 24h\n"},
      {R"({"interval":6})", 400, "invalid JSON payload\n"},
      {"not json", 400, "invalid JSON payload\n"},
      {R"({"interval":"off"})", 200, "{\"interval\":\"off\"}\n"},
  };
  for (const auto& c : cases) {
    auto rep = rt.call("POST", "/api/settings/catalog-refresh", c.body,
                       {{"Content-Type", "application/json"}});
    EXPECT_EQ(rep.status, c.status) << c.body;
    EXPECT_EQ(rep.body, c.reply) << c.body;
  }
  Settings s = loadSettings(rt.ts.root);
  EXPECT_EQ(s.catalogRefresh, "off");
  EXPECT_EQ(s.defaultEngine, "podman");  // nothing else changed
  j = get();
  EXPECT_EQ(j["interval"], "off");
  // With refresh off, nextDue is empty.
  EXPECT_EQ(j["nextDue"], "");

  // An unknown stored value reads as the default.
  ASSERT_TRUE(updateSettings(rt.ts.root, [](Settings& st) { st.catalogRefresh = "weekly"; }));
  EXPECT_EQ(get()["interval"], "6h");
  // Methods other than GET and POST get 405.
  EXPECT_EQ(rt.call("PUT", "/api/settings/catalog-refresh", "{}").status, 405);
}

TEST(CatalogScheduler, Rfc3339OrEmpty) {
  // A zero time formats as the empty string.
  EXPECT_EQ(rfc3339OrEmpty(Clock::SysTime{}), "");
  // The half-second part is dropped: only whole seconds appear.
  EXPECT_EQ(rfc3339OrEmpty(Clock::SysTime(std::chrono::milliseconds(1796000000500))),
            "2026-11-30T00:53:20Z");
}

}  // namespace
}  // namespace quorl::daemon
