/*
 * Exercises the catalog routes by calling the two handlers directly with recorded requests,
 * against a TestServer whose root folder and catalog cache the tests inspect afterwards.
 * CatalogEndpoint serves a real catalog over loopback HTTP, so adds and refreshes make actual
 * fetches. The call helper sends the bare collection path to handleCatalogs and every other target
 * to handleCatalogRoutes. Most tests check both copies of the source list: the catalogs stored in
 * settings, read through loadSettings, and the cache's Sources(). The last test adds sources from
 * many threads at once to show that no add is lost.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/catalog_ids.h"
#include "base/file.h"
#include "daemon/server.h"
#include "daemon/settings.h"
#include "daemon/test_support.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "http/testing.h"

namespace quorl::daemon {
namespace {

using testing::TestServer;
using Json = nlohmann::json;

// A catalog endpoint on loopback: /good/catalog.json lists two apps, every
// other path answers 500.
class CatalogEndpoint {
 public:
  CatalogEndpoint()
      : server_([](http::ResponseWriter& w, http::Request& r) {
          if (r.path() == "/good/catalog.json") {
            w.headers().Set("Content-Type", "application/json");
            (void)w.Write(R"({"apps":[{"id":"a"},{"id":"b"}]})");
            return;
          }
          http::Error(w, "boom", 500);
        }) {
    // Port 0 lets the system pick a free port, which is read back into base_.
    auto l = http::Listener::Tcp("127.0.0.1:0");
    EXPECT_TRUE(l);
    base_ = "http://127.0.0.1:" + std::to_string(l->port());
    // The listener is moved into the serving thread. The destructor closes the server and joins
    // this thread.
    thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)server_.Serve(std::move(l)); });
  }
  ~CatalogEndpoint() {
    server_.Close();
    thread_.join();
  }
  std::string url(const std::string& path) const { return base_ + path; }

 private:
  http::Server server_;
  std::string base_;
  std::thread thread_;
};

struct Reply {
  int status;
  std::string body;
};

// Only the exact collection path goes to handleCatalogs; every other target goes to
// handleCatalogRoutes.
Reply call(Server& s, const std::string& method, const std::string& target,
           const std::string& body = "") {
  auto r = http::MakeRequest(method, target, body);
  http::ResponseRecorder w;
  if (target == "/api/catalogs") {
    s.handleCatalogs(w, r);
  } else {
    s.handleCatalogRoutes(w, r);
  }
  return {w.code(), w.body()};
}

std::vector<std::string> ids(const std::vector<catalog::Source>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

TEST(CatalogIDs, Slugify) {
  struct Case {
    std::string in, out;
  };
  // "--x__Y--" shows that leading separators are dropped, "__" collapses to one dash and trailing
  // separators are never written. "Café Bar" treats the non-ASCII bytes as separators, and "!!!"
  // leaves nothing.
  for (const auto& c : std::vector<Case>{{"My Apps!", "my-apps"},
                                         {"  Local ", "local"},
                                         {"--x__Y--", "x-y"},
                                         {"Café Bar", "caf-bar"},
                                         {"!!!", ""},
                                         {"ReOrder", "reorder"}}) {
    EXPECT_EQ(slugify(c.in), c.out) << c.in;
  }
  // Refused even though "local" and "reorder" are valid slugs, because the seed and the reorder
  // route reserve them.
  for (std::string bad : {"", ".", "..", "a/b", "local", "reorder", "icons", "manifests"}) {
    EXPECT_FALSE(validSourceID(bad)) << bad;
  }
  EXPECT_TRUE(validSourceID("my-apps"));
}

TEST(CatalogRoutes, AddFetchesAndStores) {
  CatalogEndpoint ep;
  TestServer ts;
  Server& s = *ts.server;
  // The key "NAME" is matched ignoring case. The name is trimmed to "Good One" and slugged to
  // "good-one", and the URL's three trailing slashes are dropped.
  auto rep = call(s, "POST", "/api/catalogs",
                  Json{{"NAME", " Good One "}, {"url", ep.url("/good///")}}.dump());
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto j = Json::parse(rep.body);
  EXPECT_EQ(j["id"], "good-one");
  EXPECT_EQ(j["name"], "Good One");
  EXPECT_EQ(j["url"], ep.url("/good"));
  // Two apps, because the endpoint's /good/catalog.json lists a and b; this shows the add fetched
  // at once.
  EXPECT_EQ(j["apps"], 2);
  EXPECT_FALSE(j.contains("fetchError"));
  EXPECT_EQ(ids(loadSettings(ts.root).catalogs), std::vector<std::string>{"good-one"});

  auto list = Json::parse(call(s, "GET", "/api/catalogs").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["apps"], 2);
  EXPECT_EQ(list[0]["enabled"], true);
  // Present because the first fetch succeeded. There is no builtin entry because this root has no
  // local seed.
  EXPECT_TRUE(list[0].contains("fetchedAt"));
  EXPECT_FALSE(list[0].contains("builtin"));
}

TEST(CatalogRoutes, AddWhoseEndpointFailsKeepsTheSource) {
  CatalogEndpoint ep;
  TestServer ts;
  auto rep = call(*ts.server, "POST", "/api/catalogs",
                  Json{{"name", "Down"}, {"url", ep.url("/down")}}.dump());
  // Added, with what went wrong: not a failure of the request.
  EXPECT_EQ(rep.status, 200);
  auto added = Json::parse(rep.body);
  EXPECT_EQ(added["id"], "down");
  EXPECT_EQ(added["apps"], 0);
  EXPECT_TRUE(added["fetchError"].get<std::string>().starts_with(
      "fetch catalog.json: GET " + ep.url("/down/catalog.json") + ": 500"))
      << rep.body;
  auto list = Json::parse(call(*ts.server, "GET", "/api/catalogs").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "down");
  EXPECT_EQ(list[0]["apps"], 0);
  // No fetchedAt, because the source was never fetched successfully.
  EXPECT_FALSE(list[0].contains("fetchedAt"));
}

TEST(CatalogRoutes, Refusals) {
  // The second argument seeds one stored source with id "taken" for the conflict and rename cases.
  TestServer ts({}, {{"taken", "Taken", "https://t.example", false}});
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;
  };
  // The name cases cover a blank name, the reserved slug "local" reached through " LoCaL!! ", and
  // a clash with "taken" that ignores case.
  std::vector<Case> cases = {
      {"POST", "/api/catalogs", "{", 400, "invalid JSON payload\n"},
      {"POST", "/api/catalogs", R"({"name":"  ","url":"https://x.example"})", 400,
       "catalog name required\n"},
      {"POST", "/api/catalogs", R"({"name":"x","url":"http://example.com"})", 400,
       "catalog URL must use https:// (plain http:// is only allowed for localhost or private "
       "network addresses)\n"},
      {"POST", "/api/catalogs", R"({"name":"x","url":"ftp://example.com"})", 400,
       "catalog URL must be https://... (or http:// for a local address)\n"},
      {"POST", "/api/catalogs", R"({"name":" LoCaL!! ","url":"https://x.example"})", 400,
       "invalid catalog name\n"},
      {"POST", "/api/catalogs", R"({"name":"Local","url":"https://x.example"})", 400,
       "invalid catalog name\n"},
      // "reorder" as an id would be shadowed by the reorder route.
      {"POST", "/api/catalogs", R"({"name":"Reorder","url":"https://x.example"})", 400,
       "invalid catalog name\n"},
      {"POST", "/api/catalogs", R"({"name":"TAKEN","url":"https://y.example"})", 409,
       "a catalog with that name already exists\n"},
      {"PUT", "/api/catalogs", "", 405, "method not allowed\n"},
      {"POST", "/api/catalogs/nosuch/toggle", R"({"enabled":false})", 404, "no such catalog\n"},
      {"POST", "/api/catalogs/nosuch", R"({"name":"n"})", 404, "no such catalog\n"},
      {"POST", "/api/catalogs/taken", R"({"name":""})", 400, "catalog name required\n"},
      {"DELETE", "/api/catalogs/nosuch", "", 404, "no such catalog\n"},
      {"GET", "/api/catalogs/taken", "", 404, "not found\n"},
      {"POST", "/api/catalogs/taken/x/y", "{}", 404, "not found\n"},
      {"POST", "/api/catalogs/nosuch/refresh", "", 502, "no such catalog \"nosuch\"\n"},
  };
  // SCOPED_TRACE names the request in any failure report.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto rep = call(*ts.server, c.method, c.target, c.body);
    EXPECT_EQ(rep.status, c.status) << rep.body;
    EXPECT_EQ(rep.body, c.text);
  }
}

TEST(CatalogRoutes, RenameToggleReorderDelete) {
  // Three sources in order a, b, c. Each step below changes one thing, so the final stored list
  // can be checked in one go.
  TestServer ts({}, {{"a", "A", "https://a.example", false},
                     {"b", "B", "https://b.example", false},
                     {"c", "C", "https://c.example", false}});
  Server& s = *ts.server;
  EXPECT_EQ(call(s, "POST", "/api/catalogs/b", R"({"Name":" Bee "})").body,
            "{\"name\":\"Bee\",\"status\":\"renamed\"}\n");
  auto toggled = call(s, "POST", "/api/catalogs/c/toggle", R"({"enabled":false})");
  EXPECT_EQ(Json::parse(toggled.body)["enabled"], false);
  // The unknown "x" and the repeated "c" are ignored; c and a move to the front and b follows,
  // giving c, a, b.
  EXPECT_EQ(call(s, "POST", "/api/catalogs/reorder", R"({"order":["x","c","a","c"]})").body,
            R"({"status":"reordered"})");
  auto stored = loadSettings(ts.root).catalogs;
  EXPECT_EQ(ids(stored), (std::vector<std::string>{"c", "a", "b"}));
  // stored[0] is c, disabled by the toggle. stored[2] is b, renamed and with its spaces trimmed.
  EXPECT_TRUE(stored[0].disabled);
  EXPECT_EQ(stored[2].name, "Bee");
  EXPECT_EQ(ids(ts.cat->Sources()), ids(stored));
  // An empty order stores the list unchanged.
  EXPECT_EQ(call(s, "POST", "/api/catalogs/reorder", R"({"order":[]})").status, 200);
  EXPECT_EQ(ids(ts.cat->Sources()), (std::vector<std::string>{"c", "a", "b"}));

  EXPECT_EQ(call(s, "DELETE", "/api/catalogs/a").body, R"({"status":"deleted"})");
  Settings after = loadSettings(ts.root);
  EXPECT_EQ(ids(after.catalogs), (std::vector<std::string>{"c", "b"}));
  // Deleting a stored source also sets catalogBootstrapped, in the same save.
  EXPECT_TRUE(after.catalogBootstrapped);
}

TEST(CatalogRoutes, DeleteLocalTouchesOnlyTheSeed) {
  TestServer ts({}, {{"a", "A", "https://a.example", false}});
  // A catalog.json under root/catalog gives the cache its local seed, listed after the stored
  // source with one app.
  std::filesystem::create_directories(ts.root + "/catalog/icons");
  ASSERT_TRUE(WriteFileAtomic(ts.root + "/catalog/catalog.json", R"({"apps":[{}]})"));
  auto list = Json::parse(call(*ts.server, "GET", "/api/catalogs").body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["id"], "local");
  EXPECT_EQ(list[1]["builtin"], true);
  EXPECT_EQ(list[1]["apps"], 1);
  EXPECT_EQ(call(*ts.server, "DELETE", "/api/catalogs/local").status, 200);
  // Deleting "local" removes the seed's catalog.json and icons folder. The settings file is never
  // written, since no stored list changed.
  EXPECT_FALSE(PathExists(ts.root + "/catalog/catalog.json"));
  EXPECT_FALSE(PathExists(ts.root + "/catalog/icons"));
  EXPECT_FALSE(PathExists(settingsPath(ts.root)));
}

// Two list changes at once used to each store the list they had read, so
// one of them was lost.
TEST(CatalogRoutes, ConcurrentChangesAreNotLost) {
  TestServer ts;
  // With twelve adds at once, a lost write would show as fewer than twelve entries in either copy
  // of the list.
  constexpr int kN = 12;
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    threads.emplace_back([&, i] {
      // The endpoint is unreachable (port 9 on loopback): added, with the error.
      auto rep = call(*ts.server, "POST", "/api/catalogs",
                      Json{{"name", "cat" + std::to_string(i)}, {"url", "http://127.0.0.1:9"}}
                          .dump());
      EXPECT_EQ(rep.status, 200) << rep.body;
      EXPECT_NE(rep.body.find("fetchError"), std::string::npos) << rep.body;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(loadSettings(ts.root).catalogs.size(), static_cast<std::size_t>(kN));
  EXPECT_EQ(ts.cat->Sources().size(), static_cast<std::size_t>(kN));
}

}  // namespace
}  // namespace quorl::daemon
