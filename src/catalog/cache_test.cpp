/*
 * Tests the catalog cache. Table tests cover the URL, id, redirect, host and link checks. The
 * other tests run a Cache over a temporary folder against a FakeCatalogServer on loopback. Each
 * refresh test builds a Fixture, calls SetSources, stages answers on the server, then calls
 * RefreshOne or RefreshAll. It then inspects the files under root() and the server's request log.
 * Failing refreshes must keep the previous files and leave no ".tmp-" staging file behind. Two
 * tests use Hold and Release with a second thread to check behaviour while a download is still in
 * flight.
 */
#include "catalog/cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/text.h"
#include "catalog/fake_server.h"

namespace quorl::catalog {
namespace {

namespace fs = std::filesystem;
using testing::FakeCatalogServer;

// Creates a unique folder from the mkdtemp template and deletes it with everything inside on
// destruction. The error_code overload of remove_all keeps the destructor from throwing.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/quorl-catalog-XXXXXX";
    // mkdtemp rewrites the six X's in place, which is why the template is a writable char array.
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string str() const { return path.string(); }
};

std::string read(const std::string& path) {
  auto r = ReadFile(path);
  // A missing file reads as a marker text, so an EXPECT_EQ against expected content prints a
  // readable difference.
  return r ? *r : "<missing>";
}

// Collects every staging file left anywhere under root. stageFile names these files with a ".tmp-"
// prefix.
std::vector<std::string> tempFiles(const std::string& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string().starts_with(".tmp-")) out.push_back(e.path().string());
  }
  return out;
}

TEST(ValidSourceURL, Table) {
  const std::string badURL = "catalog URL must be https://... (or http:// for a local address)";
  const std::string plainHTTP =
      "catalog URL must use https:// (plain http:// is only allowed for localhost or private "
      "network addresses)";
  struct Case {
    std::string url;
    std::string err;  // "" when accepted
  };
  std::vector<Case> cases = {
      {"https://apps.example.com", ""},
      {"HTTPS://apps.example.com/x", ""},
      {"https://8.8.8.8:8443/c", ""},
      {"http://localhost:8080", ""},
      {"http://LOCALHOST", ""},
      {"http://app.localhost", ""},
      {"http://nas.Local:81", ""},
      {"http://box.lan/catalog", ""},
      {"http://127.0.0.1:9", ""},
      {"http://10.1.2.3", ""},
      {"http://172.16.0.1", ""},
      {"http://192.168.1.9", ""},
      {"http://169.254.3.4", ""},
      {"http://[::1]:80", ""},
      {"http://[fd00::1]", ""},
      {"http://[fe80::1]", ""},
      {"http://172.32.0.1", plainHTTP},
      {"http://100.64.0.1", plainHTTP},
      {"http://0.0.0.0", plainHTTP},
      {"http://local", plainHTTP},
      {"http://[2001:db8::1]", plainHTTP},
      {"http://example.com", plainHTTP},
      {"ftp://example.com", badURL},
      {"https://", badURL},
      {"example.com", badURL},
      {"http://exa mple.com", badURL},
      {"", badURL},
  };
  for (const auto& c : cases) {
    auto st = ValidSourceURL(c.url);
    // A success maps to "", so accepted and refused URLs share one comparison.
    EXPECT_EQ(st ? "" : st.error().message(), c.err) << c.url;
  }
}

// SafeID keeps only the last element of the cleaned path, so "../../etc" becomes "etc". Ids that
// clean to nothing or to a parent (empty, "..", "../..", "/") become "/". ValidSourceID refuses
// every id that SafeID would change. It also refuses "local", "icons" and "manifests", the seed's
// names directly under the root.
TEST(SafeID, Table) {
  struct Case {
    std::string id, safe;
    bool validSource;
  };
  for (const auto& c : std::vector<Case>{{"abc", "abc", true},
                                         {"my-apps", "my-apps", true},
                                         {"a/b", "b", false},
                                         {"../../etc", "etc", false},
                                         {"", "/", false},
                                         {"..", "/", false},
                                         {"../..", "/", false},
                                         {"./x/.", "x", false},
                                         {"/", "/", false},
                                         {"local", "local", false},
                                         {"icons", "icons", false},
                                         {"manifests", "manifests", false}}) {
    EXPECT_EQ(SafeID(c.id), c.safe) << c.id;
    EXPECT_EQ(ValidSourceID(c.id), c.validSource) << c.id;
  }
}

// count is the number of redirects already followed, so 9 passes and 10 stops. Upgrading from http
// to https and changing host are allowed. Leaving https for any other scheme is refused.
TEST(RedirectRule, Table) {
  struct Case {
    std::string from, to;
    int count;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {"http://a/1", "http://a/2", 1, ""},
           {"http://a/1", "http://a/2", 9, ""},
           {"http://a/1", "http://a/2", 10, "stopped after 10 redirects"},
           {"http://a/1", "https://a/2", 3, ""},
           {"https://a/1", "https://b/2", 3, ""},
           {"https://a/1", "http://a/2", 1, "refusing redirect from https to non-https URL"},
           {"https://a/1", "ftp://a/2", 1, "refusing redirect from https to non-https URL"},
       }) {
    auto r = RedirectRule(http::RedirectStep{c.from, c.to, 302, c.count});
    EXPECT_EQ(r ? "" : r.error().message(), c.err) << c.from << " -> " << c.to << " #" << c.count;
  }
}

// The comparison ignores case but includes the port, so "h:8080" and "h" differ. An unparsable URL
// never matches.
TEST(SameHost, Table) {
  struct Case {
    std::string a, b;
    bool same;
  };
  for (const auto& c :
       std::vector<Case>{{"https://Apps.example.com/x", "https://apps.EXAMPLE.com", true},
                         {"http://h:8080/i.svg", "http://h:8080/c", true},
                         {"http://h:8080/i.svg", "http://h/c", false},
                         {"http://other/i.svg", "http://h/c", false},
                         {"not a url", "http://h/c", false}}) {
    EXPECT_EQ(SameHost(c.a, c.b), c.same) << c.a << " " << c.b;
  }
}

// Surrounding spaces are trimmed. Only http and https links that have a host survive; everything
// else becomes "".
TEST(CleanLink, Table) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"  https://x.org/p  ", "https://x.org/p"},
                                         {"http://x.org", "http://x.org"},
                                         {"javascript:alert(1)", ""},
                                         {"ftp://x.org", ""},
                                         {"https://", ""},
                                         {"", ""}}) {
    EXPECT_EQ(CleanLink(c.in), c.out) << c.in;
  }
}

// A cache over a temporary root with sources on one fake server.
struct Fixture {
  // Members are destroyed in reverse order: the cache first, then the server, then the folder.
  // This keeps the folder alive while the others shut down.
  TempDir tmp;
  FakeCatalogServer server;
  std::shared_ptr<Cache> cache;

  explicit Fixture(std::vector<Source> sources = {}) {
    // Sources default to none, since most tests call SetSources after construction.
    cache =
        std::make_shared<Cache>(root(), std::move(sources), ClientFor(std::chrono::seconds(10)));
  }
  // The root is a subfolder of the temporary folder, so a test can check that nothing escapes
  // beside it, such as tmp/escape.
  std::string root() const { return tmp.str() + "/catalog"; }
  Source source(const std::string& id, const std::string& path) const {
    // The last field is the disabled flag. Tests pass "/a/" and "/a" alike; both lead to requests
    // for /a/catalog.json.
    return Source{id, "Catalog " + id, server.URL(path), false};
  }
};

// Icon links resolve against the source. "/catalog/..." maps into the source's own path, a
// relative link joins the catalog URL, and an absolute link on the same host is fetched as is. The
// icon on another host, the app with no icon and the app with no id produce no download. Icons are
// saved under the app's SafeID, so "../../evil" lands in icons/evil.png inside the folder. The
// extensionless "<svg/>" body is stored as three.svg.
TEST(Refresh, StoresCatalogAndIconsAndDropsManifests) {
  Fixture f;
  f.cache->SetSources({f.source("a", "/a/")});
  f.server.Set("/a/catalog.json", R"({"icon":"/catalog/logo.png","apps":[
      {"id":"one","icon":"/catalog/icons/one.png"},
      {"id":"two","icon":"icons/two.webp"},
      {"id":"three","icon":")" + f.server.URL("/a/abs-three") +
                                      R"("},
      {"id":"four","icon":"https://elsewhere.example/four.png"},
      {"id":"../../evil","icon":"icons/evil.png"},
      {"id":"noicon"},{"icon":"icons/orphan.png"}]})");
  f.server.Set("/a/logo.png", "LOGO");
  f.server.Set("/a/icons/one.png", "ONE");
  f.server.Set("/a/icons/two.webp", "TWO");
  f.server.Set("/a/abs-three", "<svg/>");
  f.server.Set("/a/icons/evil.png", "EVIL");
  ASSERT_TRUE(MakeDirs(f.root() + "/a/manifests"));
  ASSERT_TRUE(WriteFileAtomic(f.root() + "/a/manifests/one.yaml", "old"));
  // Before any refresh the source is unfetched, has a zero FetchedAt time and counts no apps.
  EXPECT_EQ(f.cache->Unfetched().size(), 1u);
  EXPECT_EQ(f.cache->FetchedAt("a"), Clock::SysTime{});
  EXPECT_EQ(f.cache->AppCount("a"), 0);

  ASSERT_TRUE(f.cache->RefreshOne(nullptr, "a"));

  EXPECT_EQ(read(f.root() + "/a/icon.png"), "LOGO");
  EXPECT_EQ(read(f.root() + "/a/icons/one.png"), "ONE");
  EXPECT_EQ(read(f.root() + "/a/icons/two.webp"), "TWO");
  EXPECT_EQ(read(f.root() + "/a/icons/three.svg"), "<svg/>");
  EXPECT_EQ(read(f.root() + "/a/icons/evil.png"), "EVIL");
  // The refresh deletes cached manifests, so they are fetched again for the new catalog.
  EXPECT_FALSE(PathExists(f.root() + "/a/manifests"));
  EXPECT_FALSE(PathExists(f.root() + "/evil.png"));
  EXPECT_EQ(f.server.Count("/a/icons/orphan.png"), 0);
  // Only this server's log can be checked; no path in it may name "four".
  for (const auto& p : f.server.Log()) EXPECT_FALSE(p.find("four") != std::string::npos) << p;
  // Counts all seven entries, including the unsafe id, the app with no icon and the app with no
  // id.
  EXPECT_EQ(f.cache->AppCount("a"), 7);
  EXPECT_NE(f.cache->FetchedAt("a"), Clock::SysTime{});
  // The catalog icon is stored as icon plus its own extension and served under "/catalog/<id>/".
  EXPECT_EQ(f.cache->CatalogIcon("a"), "/catalog/a/icon.png");
  EXPECT_TRUE(f.cache->Unfetched().empty());
  EXPECT_EQ(fs::status(f.root() + "/a/catalog.json").permissions() & fs::perms::all,
            fs::perms(0644));
  EXPECT_TRUE(tempFiles(f.root()).empty());
}

// After one good refresh, each bad answer must fail with a prefix naming its stage, fetch or
// parse. It must leave catalog.json and the manifests folder untouched and leave no staging file.
TEST(Refresh, FailuresKeepThePreviousFiles) {
  Fixture f;
  f.cache->SetSources({f.source("a", "/a"), Source{"nourl", "No URL", "", false}});
  const std::string good = R"({"apps":[{"id":"x"}]})";
  f.server.Set("/a/catalog.json", good);
  ASSERT_TRUE(f.cache->RefreshOne(nullptr, "a"));
  ASSERT_TRUE(MakeDirs(f.root() + "/a/manifests"));

  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string errPrefix;
  };
  const std::string url = f.server.URL("/a/catalog.json");
  // The "over 8 MiB" body exceeds kMaxDownloadBytes through its padding alone. The size limit
  // therefore fails it at the fetch stage, before any parsing.
  std::vector<Case> cases = {
      {"apps is a text", R"({"apps":"nope"})", 200, "parse catalog.json: "},
      {"an app is a number", R"({"apps":[1]})", 200, "parse catalog.json: "},
      {"icon is a number", R"({"icon":5,"apps":[]})", 200, "parse catalog.json: "},
      {"not JSON", "<html>", 200, "parse catalog.json: "},
      {"a list", "[]", 200, "parse catalog.json: "},
      {"server error", "", 500, "fetch catalog.json: GET " + url + ": 500 Internal Server Error"},
      {"missing", "", 404, "fetch catalog.json: GET " + url + ": 404 Not Found"},
      {"over 8 MiB", R"({"apps":[],"pad":")" + std::string(kMaxDownloadBytes, 'x') + "\"}", 200,
       "fetch catalog.json: "},
  };
  for (const auto& c : cases) {
    f.server.Set("/a/catalog.json", c.body, c.status);
    auto st = f.cache->RefreshOne(nullptr, "a");
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().message().starts_with(c.errPrefix))
        << c.name << ": " << st.error().message();
    EXPECT_EQ(read(f.root() + "/a/catalog.json"), good) << c.name;
    EXPECT_TRUE(PathExists(f.root() + "/a/manifests")) << c.name;
    EXPECT_TRUE(tempFiles(f.root()).empty()) << c.name;
  }

  // An unknown id and a source with an empty URL give different errors. The missing URL is
  // reported as a fetch failure.
  auto st = f.cache->RefreshOne(nullptr, "nope");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no such catalog \"nope\"");
  st = f.cache->RefreshOne(nullptr, "nourl");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "fetch catalog.json: catalog \"nourl\" has no source URL");
}

// RefreshAll keeps going past failures and joins one line per failed source, in source order, each
// prefixed with "Catalog <id>: ". bad1 has no answer, so its fetch fails. bad2's "apps" is an
// object, so its parse fails.
TEST(Refresh, AllJoinsFailuresInSourceOrder) {
  Fixture f;
  Source off = f.source("off", "/off");
  off.disabled = true;
  f.cache->SetSources(
      {f.source("bad1", "/bad1"), f.source("good", "/good"), off, f.source("bad2", "/bad2")});
  f.server.Set("/good/catalog.json", R"({"apps":[]})");
  f.server.Set("/off/catalog.json", R"({"apps":[{"id":"z"}]})");
  f.server.Set("/bad2/catalog.json", R"({"apps":{}})");
  auto st = f.cache->RefreshAll(nullptr);
  ASSERT_FALSE(st);
  auto lines = Split(st.error().message(), "\n");
  ASSERT_EQ(lines.size(), 2u) << st.error().message();
  EXPECT_TRUE(lines[0].starts_with("Catalog bad1: fetch catalog.json: GET ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Catalog bad2: parse catalog.json: ")) << lines[1];
  // Disabled sources are refreshed too.
  EXPECT_EQ(f.cache->AppCount("off"), 1);
  EXPECT_EQ(f.cache->AppCount("good"), 0);
  // An empty apps list still counts as a successful fetch and records its time.
  EXPECT_NE(f.cache->FetchedAt("good"), Clock::SysTime{});
}

// hop9 reaches /end after nine redirects and succeeds. hop10 needs ten, hits the limit that
// RedirectRule shows, and writes no catalog.json.
TEST(Refresh, RedirectChains) {
  Fixture f;
  f.server.Set("/end/catalog.json", R"({"apps":[{"id":"r"}]})");
  // /hopN/catalog.json -> ... -> /hop1/catalog.json -> /end/catalog.json
  f.server.Redirect("/hop1/catalog.json", "/end/catalog.json");
  // Builds hop2 through hop10, each redirecting to the hop one lower.
  for (int i = 2; i <= 10; ++i) {
    f.server.Redirect("/hop" + std::to_string(i) + "/catalog.json",
                      "/hop" + std::to_string(i - 1) + "/catalog.json");
  }
  f.cache->SetSources({f.source("nine", "/hop9"), f.source("ten", "/hop10")});
  EXPECT_TRUE(f.cache->RefreshOne(nullptr, "nine"));
  EXPECT_EQ(f.cache->AppCount("nine"), 1);
  auto st = f.cache->RefreshOne(nullptr, "ten");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("fetch catalog.json: "));
  EXPECT_TRUE(st.error().message().ends_with("stopped after 10 redirects")) << st.error().message();
  EXPECT_FALSE(PathExists(f.root() + "/ten/catalog.json"));
}

// The second request for catalog.json is the refresh now held on the server. Merged and AppCount
// must answer from the previous file without waiting for it.
TEST(Refresh, ReadersAreNotHeldUpByDownloads) {
  Fixture f;
  f.cache->SetSources({f.source("a", "/a")});
  f.server.Set("/a/catalog.json", R"({"apps":[{"id":"one","name":"One"}]})");
  ASSERT_TRUE(f.cache->RefreshOne(nullptr, "a"));
  f.server.Set("/a/catalog.json", R"({"apps":[{"id":"two","name":"Two"}]})");
  f.server.Hold();
  std::thread refresh([&] { EXPECT_TRUE(f.cache->RefreshOne(nullptr, "a")); });
  // Polls the count, because Hold blocks each request only after the request has been logged.
  while (f.server.Count("/a/catalog.json") < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The download is in flight: readers see the previous catalog at once.
  auto merged = f.cache->Merged();
  ASSERT_TRUE(merged);
  EXPECT_NE(merged->find("\"one\""), std::string::npos);
  EXPECT_EQ(f.cache->AppCount("a"), 1);
  f.server.Release();
  refresh.join();
  merged = f.cache->Merged();
  EXPECT_NE(merged->find("\"two\""), std::string::npos);
}

// While source a's download is held, a refresh of b with an already canceled context must fail
// with kCanceled and never send b's request.
TEST(Refresh, AWaitingRefreshEndsWithItsContext) {
  Fixture f;
  f.cache->SetSources({f.source("a", "/a"), f.source("b", "/b")});
  f.server.Set("/a/catalog.json", R"({"apps":[]})");
  f.server.Hold();
  // The result is ignored; this thread only keeps a download in flight.
  std::thread first([&] { (void)f.cache->RefreshOne(nullptr, "a"); });
  while (f.server.Count("/a/catalog.json") < 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  auto st = f.cache->RefreshOne(ctx, "b");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kCanceled)) << st.error().message();
  EXPECT_EQ(f.server.Count("/b/catalog.json"), 0);
  f.server.Release();
  first.join();
}

// Ids refused by ValidSourceID must refuse to refresh, send no request and stay unfetched. The
// root gets a seed catalog.json and icons folder so the later loop can check that they survive.
TEST(Sources, UnsafeIDsNeverTouchFiles) {
  Fixture f;
  ASSERT_TRUE(MakeDirs(f.root() + "/icons"));
  ASSERT_TRUE(WriteFileAtomic(f.root() + "/icons/seed.png", "S"));
  ASSERT_TRUE(WriteFileAtomic(f.root() + "/catalog.json", R"({"apps":[{"id":"s"}]})"));
  f.server.Set("/x/catalog.json", R"({"apps":[{"id":"x"}]})");
  f.cache->SetSources({f.source("../escape", "/x"), f.source("icons", "/x"),
                       f.source("local", "/x"), f.source("", "/x")});
  for (const auto& s : f.cache->Sources()) {
    auto st = f.cache->RefreshOne(nullptr, s.id);
    EXPECT_FALSE(st) << s.id;
  }
  EXPECT_EQ(f.server.Count("/x/catalog.json"), 0);
  EXPECT_FALSE(PathExists(f.tmp.str() + "/escape"));
  EXPECT_EQ(f.cache->Unfetched().size(), 4u);

  // Removing through an id that names no source folder never removes the
  // root or the seed's files.
  for (std::string id : {"", "..", "../..", "/", "icons", "manifests", "a/.."}) {
    EXPECT_TRUE(f.cache->RemoveSourceFiles(id)) << id;
    EXPECT_TRUE(PathExists(f.root() + "/catalog.json")) << id;
    EXPECT_TRUE(PathExists(f.root() + "/icons/seed.png")) << id;
  }
}

// Removing "local" succeeds even with no seed present. With a seed, it deletes the root's icons
// and manifests folders and LocalSeed turns false, while icon.svg stays. Removing a source folder
// that is already gone succeeds too.
TEST(Sources, RemoveSourceFiles) {
  Fixture f;
  ASSERT_TRUE(f.cache->RemoveSourceFiles("local"));  // no seed: no error
  ASSERT_TRUE(MakeDirs(f.root() + "/a/icons"));
  ASSERT_TRUE(WriteFileAtomic(f.root() + "/a/catalog.json", "{}"));
  ASSERT_TRUE(MakeDirs(f.root() + "/icons"));
  ASSERT_TRUE(MakeDirs(f.root() + "/manifests"));
  ASSERT_TRUE(WriteFileAtomic(f.root() + "/catalog.json", "{}"));
  ASSERT_TRUE(WriteFileAtomic(f.root() + "/icon.svg", "<svg/>"));
  EXPECT_TRUE(f.cache->LocalSeed());
  EXPECT_EQ(f.cache->CatalogIcon("local"), "/catalog/icon.svg");

  ASSERT_TRUE(f.cache->RemoveSourceFiles("a"));
  EXPECT_FALSE(PathExists(f.root() + "/a"));
  ASSERT_TRUE(f.cache->RemoveSourceFiles("a"));  // already gone
  ASSERT_TRUE(f.cache->RemoveSourceFiles("local"));
  EXPECT_FALSE(f.cache->LocalSeed());
  EXPECT_FALSE(PathExists(f.root() + "/icons"));
  EXPECT_FALSE(PathExists(f.root() + "/manifests"));
  EXPECT_TRUE(PathExists(f.root() + "/icon.svg"));
}

}  // namespace
}  // namespace quorl::catalog
