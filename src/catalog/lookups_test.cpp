/*
 * Tests the catalog Cache against a temporary cache root whose catalog files are written by hand
 * and a fake server that answers manifest requests. The tests cover the merged app list (its
 * order, host filter, apps listed by more than one catalog, and refreshing the kept answer),
 * manifest fetches and their fallbacks, the two-pass app entry lookup, image, tag and icon
 * lookups, and resolving paths under the root. Each test builds its own Fixture, registers sources
 * with SetSources, writes files with put and sets server answers under "/<source id>/manifests/".
 * A last test passes randomly mutated catalog texts to CheckCatalogInput.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/text.h"
#include "catalog/cache.h"
#include "catalog/fake_server.h"

namespace quorl::catalog {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::FakeCatalogServer;

// A cache root with catalogs written by hand, and a fake server for the
// downloads of manifests.
struct Fixture {
  // Unique directory from mkdtemp; the cache root is its "catalog" subfolder, which exists only
  // once put creates folders in it.
  fs::path tmp;
  FakeCatalogServer server;
  std::shared_ptr<Cache> cache;

  Fixture() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/quorl-catalog-XXXXXX";
    tmp = ::mkdtemp(tmpl);
    // The cache starts with no sources and a client from ClientFor with a ten-second limit; each
    // test adds sources afterwards through SetSources.
    cache =
        std::make_shared<Cache>(root(), std::vector<Source>{}, ClientFor(std::chrono::seconds(10)));
  }
  ~Fixture() {
    // The error_code overload keeps remove_all from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
  std::string root() const { return tmp.string() + "/catalog"; }
  // The URL is the fake server's path "/<id>", so the tests serve app "x" of source "a" at
  // "/a/manifests/x.yaml".
  Source source(const std::string& id, bool disabled = false) const {
    return Source{id, "Name " + id, server.URL("/" + id), disabled};
  }
  // Writes a file below the cache root.
  void put(const std::string& rel, const std::string& text) {
    // An ASSERT in a void helper returns only from put, not from the test, but it still marks the
    // test failed.
    ASSERT_TRUE(MakeDirs(DirName(root() + "/" + rel)));
    ASSERT_TRUE(WriteFileAtomic(root() + "/" + rel, text));
  }
  Json merged() {
    auto m = cache->Merged();
    // A failed Merged is recorded as a failure but parsed as "{}", so the test can go on checking.
    EXPECT_TRUE(m);
    return Json::parse(m ? *m : "{}");
  }
};

// Ids in the order Merged produced them, which is the order the tests compare.
std::vector<std::string> ids(const Json& merged) {
  std::vector<std::string> out;
  for (const auto& a : merged["apps"]) out.push_back(a["id"]);
  return out;
}

// Returns a pointer into merged, valid only while that Json lives; nullptr when no entry has the
// id.
const Json* app(const Json& merged, const std::string& id) {
  for (const auto& a : merged["apps"]) {
    if (a["id"] == id) return &a;
  }
  return nullptr;
}

bool hasOS(const std::vector<std::string>& os, const std::string& want) {
  return std::find(os.begin(), os.end(), want) != os.end();
}

TEST(Merged, NoCatalogsGiveAnEmptyList) {
  Fixture f;
  // With no sources and no seed catalog.json the answer is exactly an empty apps array, written
  // compactly.
  EXPECT_EQ(*f.cache->Merged(), R"({"apps":[]})");
}

TEST(Merged, CombinesCatalogsInLookupOrder) {
  Fixture f;
  // Host filter: only os lists holding "freebsd" run here; an app whose effective os list is empty
  // is not filtered at all.
  f.cache->SetRunsOn([](const std::vector<std::string>& os) { return hasOS(os, "freebsd"); });
  // "off" is disabled, so its "hidden" app must stay out of the merged list.
  f.cache->SetSources({f.source("first"), f.source("off", true), f.source("second")});
  // In "first", the two entries without a non-empty text id are dropped, "linuxonly" fails the
  // host filter and "bsd" keeps only its non-empty os text.
  f.put("first/catalog.json", R"J({"os":["freebsd"],"apps":[
      {"id":"shared","name":"Shared","version":"1","extra":{"k":[1,2.5]},
       "upstream_url":" https://up.example/x ","web_url":"javascript:alert(1)"},
      {"id":"linuxonly","name":"Linux only","os":["linux"]},
      {"id":"bsd","name":"beta","os":["", "freebsd"]},
      {"id":"","name":"no id"},{"name":"no id either"},
      {"id":"Zeta","name":"alpha"},{"id":"Alpha","name":"ALPHA"}]})J");
  f.put("first/icons/shared.png", "P");
  f.put("first/icon.svg", "<svg/>");
  f.put("off/catalog.json", R"({"apps":[{"id":"hidden","name":"Hidden","os":["freebsd"]}]})");
  f.put("second/catalog.json", R"({"os":["freebsd"],"apps":[
      {"id":"shared","name":"Shared two","description":"from second","version":"2",
       "web_url":"http://web.example"},
      {"id":"linuxonly","name":"Linux only","os":["linux"]},
      {"id":"second","name":"Bee","parts":{"p":1}}]})");
  f.put("second/icons/second.svg", "S");
  f.put("second/icons/shared.svg", "S2");
  // A catalog.json directly under the root is the seed; its app shows as catalog "local", named
  // "local seed", with icon and manifest_url taken as written.
  f.put("catalog.json", R"({"apps":[{"id":"seeded","name":"Seed app","icon":"/x.png",
      "manifest_url":"/catalog/manifests/seeded.yaml"}]})");

  // Sort keys are the lowercased names: "ALPHA" and "alpha" tie and fall back to ids ("Alpha"
  // before "Zeta"), then "bee", "beta", "seed app", "shared".
  Json m = f.merged();
  // Case does not decide the order; equal names go by id.
  EXPECT_EQ(ids(m),
            (std::vector<std::string>{"Alpha", "Zeta", "second", "bsd", "seeded", "shared"}));
  EXPECT_EQ(app(m, "linuxonly"), nullptr);
  EXPECT_EQ(app(m, "hidden"), nullptr);

  // "shared" comes from both catalogs; the entry keeps the first catalog's fields and has one
  // record per catalog in sources.
  const Json& shared = *app(m, "shared");
  EXPECT_EQ(shared["catalog"], "first");
  EXPECT_EQ(shared["catalog_name"], "Name first");
  EXPECT_EQ(shared["catalog_icon"], "/catalog/first/icon.svg");
  EXPECT_EQ(shared["name"], "Shared");
  EXPECT_EQ(shared["version"], "1");
  EXPECT_EQ(shared["extra"], Json::parse(R"({"k":[1,2.5]})"));
  EXPECT_EQ(shared["icon"], "/catalog/first/icons/shared.png");
  EXPECT_EQ(shared["manifest_url"], "/catalog/first/manifests/shared.yaml");
  // Members the first catalog leaves empty are filled from a later record: description from
  // "second", and web_url too, because the first's "javascript:" link was cleaned to "".
  EXPECT_EQ(shared["description"], "from second");
  // The surrounding spaces in the first catalog's text are trimmed.
  EXPECT_EQ(shared["upstream_url"], "https://up.example/x");
  EXPECT_EQ(shared["web_url"], "http://web.example");
  EXPECT_EQ(shared["os"], Json::parse(R"(["freebsd"])"));
  ASSERT_EQ(shared["sources"].size(), 2u);
  EXPECT_EQ(shared["sources"][0]["catalog"], "first");
  // An absent member is recorded as null, not left out.
  EXPECT_EQ(shared["sources"][0]["description"], nullptr);
  EXPECT_EQ(shared["sources"][0]["web_url"], "");
  EXPECT_EQ(shared["sources"][1]["catalog"], "second");
  EXPECT_EQ(shared["sources"][1]["version"], "2");
  EXPECT_EQ(shared["sources"][1]["icon"], "/catalog/second/icons/shared.svg");
  // Twelve members per record: catalog, catalog_name, catalog_icon, manifest_url, icon, image,
  // version, variants, parts, description, upstream_url and web_url.
  EXPECT_EQ(shared["sources"][1].size(), 12u);

  EXPECT_EQ((*app(m, "bsd"))["os"], Json::parse(R"(["freebsd"])"));
  EXPECT_EQ((*app(m, "second"))["icon"], "/catalog/second/icons/second.svg");
  EXPECT_EQ((*app(m, "second"))["sources"][0]["parts"], Json::parse(R"({"p":1})"));
  const Json& seeded = *app(m, "seeded");
  EXPECT_EQ(seeded["catalog"], "local");
  EXPECT_EQ(seeded["catalog_name"], "local seed");
  EXPECT_EQ(seeded["icon"], "/x.png");
  EXPECT_EQ(seeded["manifest_url"], "/catalog/manifests/seeded.yaml");
}

TEST(Merged, HostFilterUsesTheCatalogOSWhenTheAppHasNone) {
  Fixture f;
  f.cache->SetSources({f.source("a")});
  f.put("a/catalog.json", R"({"os":["linux","windows"],"apps":[
      {"id":"inherits","name":"x"},{"id":"own","name":"y","os":["freebsd"]}]})");
  // Without SetRunsOn no host filter applies, so both apps are listed.
  EXPECT_EQ(ids(f.merged()), (std::vector<std::string>{"inherits", "own"}));
  f.cache->SetRunsOn([](const std::vector<std::string>& os) { return hasOS(os, "freebsd"); });
  // "inherits" has no os of its own and takes the catalog's linux and windows, so it is dropped;
  // "own" lists freebsd and stays.
  EXPECT_EQ(ids(f.merged()), (std::vector<std::string>{"own"}));
}

TEST(Merged, UnreadableCatalogsContributeNothing) {
  Fixture f;
  f.cache->SetSources(
      {f.source("broken"), f.source("wrongos"), f.source("good"), f.source("typed")});
  f.put("broken/catalog.json", "{not json");
  // An os member that is a string rather than a list makes the whole catalog skipped, app "w"
  // included.
  f.put("wrongos/catalog.json", R"({"os":"freebsd","apps":[{"id":"w"}]})");
  // The null entry and the entry with a numeric id are skipped while "g" stays.
  f.put("good/catalog.json", R"({"apps":[{"id":"g"},null,{"id":5}]})");
  // One member of another type does not matter to the merged list...
  f.put("typed/catalog.json", R"({"apps":[{"id":"t","version":3}]})");
  EXPECT_EQ(ids(f.merged()), (std::vector<std::string>{"g", "t"}));
  // ...but makes the file unparsable for the typed lookups.
  EXPECT_EQ(f.cache->AppImage("t"), "");
  f.server.Set("/typed/manifests/t.yaml", "name: t");
  // With no catalog named, the first pass finds no typed entry for "t"; the second pass finds the
  // manifest on the server and returns an entry holding only the id.
  auto found = f.cache->AppEntry(nullptr, "", "t");
  ASSERT_TRUE(found);
  Entry onlyID;
  onlyID.id = "t";
  EXPECT_EQ(found->entry, onlyID);  // second pass: only the id is known
}

TEST(Manifest, FetchedOnceThenServedFromTheCache) {
  Fixture f;
  f.cache->SetSources({f.source("a")});
  f.server.Set("/a/manifests/app.yaml", "name: app\n");
  // The first call fetches from the server and stores the text at <root>/a/manifests/app.yaml.
  auto m = f.cache->Manifest(nullptr, "a", "app");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "name: app\n");
  EXPECT_EQ(*ReadFile(f.root() + "/a/manifests/app.yaml"), "name: app\n");
  f.server.Stop();
  // The server is stopped, so this answer can only come from the stored file.
  m = f.cache->Manifest(nullptr, "a", "app");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "name: app\n");

  auto missing = f.cache->Manifest(nullptr, "nope", "app");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such catalog \"nope\"");
  // The merged list names the seed "local", yet Manifest by catalog id does not accept that name.
  missing = f.cache->Manifest(nullptr, "local", "app");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such catalog \"local\"");
}

TEST(Manifest, AnyAsksTheSeedFirstThenEverySource) {
  struct Case {
    std::string name;
    bool seed;                       // the seed holds a manifest
    std::vector<std::string> serve;  // sources whose server answers
    std::string want;                // manifest text, or the error's start
  };
  // The seed is asked first; disabled sources are still asked; enabled and disabled sources keep
  // their configured order; when every source fails, the error is a GET error for the last source
  // tried, "off".
  std::vector<Case> cases = {
      {"seed before sources", true, {"on", "off"}, "seed"},
      {"disabled sources count", false, {"off"}, "off"},
      {"configured order", false, {"on", "off"}, "on"},
      {"last failure", false, {}, "GET "},
  };
  for (const auto& c : cases) {
    Fixture f;
    // "on" comes before the disabled "off" in the configured order.
    f.cache->SetSources({f.source("on"), f.source("off", true)});
    if (c.seed) {
      f.put("catalog.json", "{}");
      f.put("manifests/app.yaml", "seed");
    }
    for (const auto& s : c.serve) f.server.Set("/" + s + "/manifests/app.yaml", s);
    auto m = f.cache->ManifestAny(nullptr, "app");
    // An answer or an error becomes one text, so every case compares with starts_with.
    std::string got = m ? *m : m.error().message();
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    if (c.name == "last failure") {
      EXPECT_NE(got.find("/off/manifests/app.yaml"), std::string::npos);
    }
  }
  // With neither a seed nor any source the error is the plain not-found message, not a GET error.
  Fixture none;
  auto m = none.cache->ManifestAny(nullptr, "app");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "manifest \"app\" not found in any catalog");
}

TEST(AppEntry, TwoPasses) {
  struct Case {
    std::string name;
    std::string catalogID;
    std::vector<std::string> serve;  // sources whose server has the manifest
    std::string wantManifest;        // "" when an error is expected
    std::string wantImage;
  };
  // In the second case "b" passes the filter but its server lacks the manifest, so the second pass
  // takes "a" and knows only the id, leaving the image empty.
  std::vector<Case> cases = {
      // "a" lists the app only for another host; "b" lists it for this one.
      {"first pass skips apps for other hosts", "", {"a", "b"}, "b", "b-img"},
      {"first pass needs the manifest", "", {"a"}, "a", ""},
      {"named catalog ignores the host filter", "a", {"a"}, "a", "a-img"},
      {"named catalog without the manifest", "a", {"b"}, "", ""},
      {"seed lists nothing but serves", "", {}, "seed", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.cache->SetRunsOn([](const std::vector<std::string>& os) { return hasOS(os, "freebsd"); });
    f.cache->SetSources({f.source("a"), f.source("b")});
    // "a" lists the app only for linux, so the filtered first pass passes it over; its spaced
    // image comes back trimmed when "a" is named.
    f.put("a/catalog.json", R"({"apps":[{"id":"app","image":" a-img ","os":["linux"]}]})");
    // This app has no os of its own but the catalog says freebsd, so it passes the filter.
    f.put("b/catalog.json", R"({"os":["freebsd"],"apps":[{"id":"app","image":"b-img","class":"web",
        "variants":[{"id":"1","label":"One","default":true,"aliases":["latest"]}]}]})");
    // The seed's catalog lists no apps, yet its manifest under <root>/manifests answers the
    // request.
    if (c.name.starts_with("seed")) {
      f.put("catalog.json", R"({"apps":[]})");
      f.put("manifests/app.yaml", "seed");
    }
    for (const auto& s : c.serve) f.server.Set("/" + s + "/manifests/app.yaml", s);
    // An empty catalogID searches every catalog; a named one is asked without the host filter.
    auto found = f.cache->AppEntry(nullptr, c.catalogID, "app");
    if (c.wantManifest.empty()) {
      EXPECT_FALSE(found) << c.name;
      continue;
    }
    ASSERT_TRUE(found) << c.name << ": " << found.error().message();
    EXPECT_EQ(found->manifest, c.wantManifest) << c.name;
    EXPECT_EQ(found->entry.id, "app") << c.name;
    EXPECT_EQ(found->entry.image, c.wantImage) << c.name;
    if (c.wantImage == "b-img") {
      EXPECT_EQ(found->entry.appClass, "web");
      ASSERT_EQ(found->entry.variants.size(), 1u);
      EXPECT_TRUE(found->entry.variants[0].isDefault);
      EXPECT_EQ(found->entry.variants[0].aliases, std::vector<std::string>{"latest"});
      // os holds what the app itself wrote, not the catalog's list it inherited.
      EXPECT_TRUE(found->entry.os.empty());  // as the catalog wrote it
    }
  }
}

// The seed holds only what came with the system; an app it lacks is not
// "no such catalog".
TEST(AppEntry, AnAppNoCatalogServesIsNotFound) {
  Fixture f;
  // The seed lists only "other" and no manifest for "app" exists anywhere.
  f.put("catalog.json", R"({"apps":[{"id":"other"}]})");
  auto found = f.cache->AppEntry(nullptr, "", "app");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "manifest \"app\" not found in any catalog");
  auto any = f.cache->ManifestAny(nullptr, "app");
  ASSERT_FALSE(any);
  EXPECT_EQ(any.error().message(), "manifest \"app\" not found in any catalog");
}

TEST(Lookups, ImageAndTagScheme) {
  Fixture f;
  // The disabled "off" comes first in the configured order.
  f.cache->SetSources({f.source("off", true), f.source("a"), f.source("b")});
  f.put("off/catalog.json", R"({"apps":[{"id":"app","image":"off/img",
      "variants":[{"id":"9"}]}]})");
  f.put("a/catalog.json", R"({"apps":[{"id":"app","image":""},
      {"id":"other","image":"repo/x"}]})");
  f.put("b/catalog.json", R"({"apps":[{"id":"app","image":" repo/app "},
      {"id":"x2","image":"repo/x","variants":[{"id":"2.1","aliases":["2","","2.1","latest"]},
        {"id":"","aliases":["ignored"]},{"id":"1.9","label":5}]}]})");
  // "off" is skipped and "a" has an empty image, so the trimmed image from "b" is the answer.
  EXPECT_EQ(f.cache->AppImage("app"), "repo/app");
  EXPECT_EQ(f.cache->AppImage(""), "");
  EXPECT_EQ(f.cache->AppImage("none"), "");

  // The image is trimmed before matching. "a"'s "other" has the same image but no variants, so
  // "x2" in "b" gives the scheme: 2.1 with aliases 2 and latest (the empty alias and the one equal
  // to the id are dropped), the empty-id variant ignored with its alias, then 1.9.
  auto scheme = f.cache->TagScheme(" repo/x ");
  ASSERT_TRUE(scheme);
  EXPECT_EQ(scheme->tags, (std::vector<std::string>{"2.1", "2", "latest", "1.9"}));
  EXPECT_EQ(scheme->aliasOf, (std::map<std::string, std::string>{{"2", "2.1"}, {"latest", "2.1"}}));
  // "off/img" is listed only by a disabled source.
  EXPECT_FALSE(f.cache->TagScheme("off/img"));
  EXPECT_FALSE(f.cache->TagScheme(""));
}

TEST(Lookups, IconsAndFilePaths) {
  Fixture f;
  f.cache->SetSources({f.source("off", true), f.source("a")});
  f.put("off/icons/app.webp", "W");
  f.put("a/icons/app.png", "P");
  f.put("a/icons/only.svg", "S");
  f.put("icons/legacy.png", "L");
  // Icon lookup also searches disabled sources, in configured order, so "off" is found first.
  EXPECT_EQ(f.cache->AppIconPath("app"), f.root() + "/off/icons/app.webp");
  // "../only" looks up the name "only" and finds it in "a".
  EXPECT_EQ(f.cache->AppIconPath("../only"), f.root() + "/a/icons/only.svg");
  // "ap" matches only names that begin with "ap.", so app.png is not taken.
  EXPECT_EQ(f.cache->AppIconPath("ap"), "");
  // Legacy icons are found by file name in <root>/icons or in a source's icons folder; a name
  // without its extension, or "..", finds nothing.
  EXPECT_EQ(f.cache->LegacyIconPath("legacy.png"), f.root() + "/icons/legacy.png");
  EXPECT_EQ(f.cache->LegacyIconPath("only.svg"), f.root() + "/a/icons/only.svg");
  EXPECT_EQ(f.cache->LegacyIconPath("only"), "");
  EXPECT_EQ(f.cache->LegacyIconPath(".."), "");

  struct Case {
    std::string rel, path;
  };
  // ".." parts cannot climb above the root: "../../etc/passwd" ends at <root>/etc/passwd, and ""
  // gives the root with a trailing slash.
  for (const auto& c : std::vector<Case>{{"a/icons/app.png", "/a/icons/app.png"},
                                         {"../../etc/passwd", "/etc/passwd"},
                                         {"a/../../x", "/x"},
                                         {"", "/"}}) {
    EXPECT_EQ(f.cache->FilePath(c.rel), f.root() + c.path) << c.rel;
  }
}

}  // namespace
}  // namespace quorl::catalog

namespace quorl::catalog {
namespace {

TEST(Merged, KeptAnswerFollowsEveryChange) {
  Fixture f;
  f.cache->SetSources({f.source("a"), f.source("b")});
  f.put("a/catalog.json", R"({"apps":[{"id":"x","name":"X"}]})");
  f.put("b/catalog.json", R"({"apps":[{"id":"y","name":"Y"}]})");
  struct Step {
    std::string name;
    std::function<void()> change;
    std::function<bool(const Json&)> seen;
  };
  // Each step changes one input of the merged list, and its check must see the change even though
  // the answer was kept just before.
  std::vector<Step> steps = {
      {"catalog replaced", [&] { f.put("a/catalog.json", R"({"apps":[{"id":"x","name":"X2"}]})"); },
       [](const Json& m) { return m["apps"][0]["name"] == "X2"; }},
      {"catalog written in place",
       [&] {
         // Writing in place keeps the inode, so only the size and the times tell the kept key that
         // the file changed.
         std::ofstream(f.root() + "/a/catalog.json") << R"({"apps":[{"id":"x","name":"X3"}]})";
       },
       [](const Json& m) { return m["apps"][0]["name"] == "X3"; }},
      {"icon added", [&] { f.put("a/icons/x.png", "P"); },
       [](const Json& m) { return m["apps"][0]["icon"] == "/catalog/a/icons/x.png"; }},
      {"catalog icon added", [&] { f.put("a/icon.svg", "S"); },
       [](const Json& m) { return m["apps"][0]["catalog_icon"] == "/catalog/a/icon.svg"; }},
      {"source renamed",
       [&] {
         auto a = f.source("a");
         a.name = "Renamed";
         f.cache->SetSources({a, f.source("b")});
       },
       [](const Json& m) { return m["apps"][0]["catalog_name"] == "Renamed"; }},
      {"source disabled",
       [&] {
         f.cache->SetSources({f.source("a", true), f.source("b")});
       },
       [](const Json& m) { return m["apps"].size() == 1 && m["apps"][0]["id"] == "y"; }},
      {"seed placed",
       [&] { f.put("catalog.json", R"({"apps":[{"id":"s","name":"S","os":["linux"]}]})"); },
       [](const Json& m) { return m["apps"].size() == 2; }},
      {"host filter set",
       [&] { f.cache->SetRunsOn([](const std::vector<std::string>&) { return false; }); },
       [](const Json& m) { return m["apps"].size() == 1 && m["apps"][0]["id"] == "y"; }},
  };
  for (const auto& step : steps) {
    (void)f.merged();  // kept
    step.change();
    // The whole list is printed when a step's change goes unnoticed.
    EXPECT_TRUE(step.seen(f.merged())) << step.name << ": " << *f.cache->Merged();
  }
}

}  // namespace
}  // namespace quorl::catalog

namespace quorl::catalog {
void CheckCatalogInput(std::string_view text, const std::string& root);
namespace {

// Mutates a few catalogs (byte changes, insertions, cuts) with a fixed seed
// and feeds every variant to the fuzz check.
TEST(CatalogFuzzTest, MutatedCatalogsKeepInvariants) {
  // Seeds hold duplicate ids, null entries, an id of "..", a null os and mixed member types, so
  // that mutations start near edge cases.
  const char* seeds[] = {
      R"({"os":["freebsd"],"icon":"i.svg","apps":[{"id":"a","name":"A","os":["linux"],)"
      R"("variants":[{"id":"1","default":true,"aliases":["x"]}],"upstream_url":" https://u "}]})",
      R"({"apps":[{"id":"b","image":"r/b","version":"1","class":"c","description":"d"},null,)"
      R"({"id":"b","name":"B2","web_url":"http://w","parts":[1,2]}]})",
      R"({"apps":[{"id":"..","icon":"/catalog/x.png","manifest_url":"m"},{"id":"z","os":[null]}]})",
  };
  const char alphabet[] = "{}[]\":,0123456789abnultr \\";
  // A fixed start makes every run try the same variants.
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  // xorshift steps with shifts 13, 7 and 17; from a non-zero state the state never becomes zero.
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  Fixture f;
  for (const char* seed : seeds) {
    for (int round = 0; round < 300; round++) {
      std::string s = seed;
      // One to four edits per variant.
      int edits = 1 + static_cast<int>(next() % 4);
      for (int e = 0; e < edits; e++) {
        // sizeof minus one leaves out the terminating NUL of the alphabet.
        char c = alphabet[next() % (sizeof alphabet - 1)];
        // at is below the size whenever s is not empty; on an empty text only an insertion at 0
        // changes anything.
        std::size_t at = s.empty() ? 0 : next() % s.size();
        switch (next() % 3) {
          case 0:
            if (!s.empty()) s[at] = c;
            break;
          case 1:
            s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c);
            break;
          default:
            // erase stops at the end of the text, so removing 1 to 3 chars near the end just
            // shortens it.
            s.erase(at, 1 + next() % 3);
        }
      }
      // All 900 variants share one Fixture root.
      CheckCatalogInput(s, f.root());
    }
  }
}

}  // namespace
}  // namespace quorl::catalog
