/*
 * Table tests for Check, Classify, DataTiedToMajor and ImageTag. FakeLocal and fakeRegistry stand
 * in for the engine and the registry, with counters that show which questions Check asks. Each
 * case runs Check on one service, and a second test covers how several services are summarised and
 * serialised.
 */
#include "updates/check.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

namespace quorl::updates {
namespace {

// Local images by reference; a missing entry answers the error text.
class FakeLocal : public LocalImages {
 public:
  // Repository digests keyed by the exact image reference Check passes.
  std::map<std::string, std::vector<std::string>> digests;
  // When set, every call fails with this text, whatever the reference.
  std::string error;
  int asked = 0;
  Result<std::vector<std::string>> ImageRepoDigests(const ContextPtr&,
                                                    const std::string& image) override {
    ++asked;
    if (!error.empty()) return Fail(error);
    // operator[] answers an empty list for a reference not in the map.
    return digests[image];
  }
};

// A registry of tags -> digest and index digest -> host manifest digest.
Lookups fakeRegistry(std::map<std::string, std::string> tags,
                     std::map<std::string, std::string> platforms, int* asked) {
  // Tag lookups count their calls and fail with "not found in registry" for an unknown reference.
  return {
      [tags, asked](const ContextPtr&, std::string_view image) -> Result<std::string> {
        ++*asked;
        auto it = tags.find(std::string(image));
        if (it == tags.end()) return Fail("not found in registry");
        return it->second;
      },
      [platforms](const ContextPtr&, std::string_view,
                  std::string_view ref) -> Result<std::string> {
        // An index digest without an entry answers an empty string, not an error.
        auto it = platforms.find(std::string(ref));
        return it == platforms.end() ? std::string() : it->second;
      },
  };
}

TEST(CheckTest, ServicesByDigest) {
  int asked = 0;
  auto lookups = fakeRegistry({{"app:1.0", "sha256:new"},
                               {"multi:1", "sha256:index"},
                               {"gone:1", "sha256:x"},
                               {"other:1", "sha256:o"}},
                              {{"sha256:index", "sha256:bsd"}}, &asked);
  FakeLocal local;
  local.digests["gone:1"] = {};
  local.digests["other:1"] = {"repo/other@sha256:o", "junk"};
  struct Case {
    Service svc;
    std::string state, latest, detail;
  };
  // Known digests count as well as Running: a service running sha256:old whose image is also known
  // as sha256:new is current. For multi:1, the platform digest behind the index is what matches.
  // other:1 runs no digest, but its local repo digest carries the registry's.
  const Case cases[] = {
      {{"web", "app:1.0", "sha256:new", {}}, "current", "", ""},
      {{"web", "app:1.0", "sha256:old", {}}, "available", "sha256:new", ""},
      {{"web", "app:1.0", "sha256:old", {"sha256:new"}}, "current", "", ""},
      {{"web", "multi:1", "sha256:bsd", {}}, "current", "", ""},
      {{"web", "app:1.0@sha256:old", "", {}}, "pinned", "", ""},
      {{"web", "app:2.0", "", {}}, "unknown", "", "registry: not found in registry"},
      {{"web", "gone:1", "", {}},
       "unknown",
       "",
       "gone:1 is not present locally (the tag was removed or never pulled) -- Update pulls it"},
      {{"web", "other:1", "", {}}, "current", "", ""},
  };
  for (const auto& c : cases) {
    auto st = Check(Context::Background(), local, {c.svc}, nullptr, lookups);
    ASSERT_EQ(st.Services.size(), 1u);
    EXPECT_EQ(st.Services[0].State, c.state) << c.svc.Image << " " << c.svc.Running;
    EXPECT_EQ(st.Services[0].Latest, c.latest) << c.svc.Image;
    EXPECT_EQ(st.Services[0].Detail, c.detail) << c.svc.Image;
  }
  // An engine failure becomes the detail unchanged, without the "registry: " prefix that registry
  // failures get.
  local.error = "engine down";
  auto st = Check(Context::Background(), local, {{"web", "app:1.0", "", {}}}, nullptr, lookups);
  EXPECT_EQ(st.Services[0].Detail, "engine down");
}

TEST(CheckTest, PinnedAsksNothingAndSummaries) {
  int asked = 0;
  auto lookups = fakeRegistry({{"a:1", "sha256:a2"}, {"b:1", "sha256:b"}}, {}, &asked);
  FakeLocal local;
  auto ctx = Context::Background();

  // References with "@" ask neither the registry nor the engine, as both counters show.
  auto pinned =
      Check(ctx, local, {{"web", "app@sha256:1", "", {}}, {"db", "db:5@sha256:2", "", {}}}, nullptr,
            lookups);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(local.asked, 0);
  nlohmann::ordered_json j = pinned;
  // Empty fields are dropped. db:5@sha256:2 reports tag 5 because the digest is cut before the tag
  // is read.
  EXPECT_EQ(j.dump(), R"({"state":"pinned","tag":"latest","services":[)"
                      R"({"service":"web","image":"app@sha256:1","state":"pinned","tag":"latest"},)"
                      R"({"service":"db","image":"db:5@sha256:2","state":"pinned","tag":"5"}]})");

  auto mixed =
      Check(ctx, local,
            {{"x", "x:1", "", {}}, {"b", "b:1", "sha256:b", {}}, {"a", "a:1", "sha256:a1", {}}},
            nullptr, lookups);
  // With x unknown, b current and a available, the stack is available and takes its tag and latest
  // digest from a.
  EXPECT_EQ(mixed.State, "available");
  EXPECT_EQ(mixed.Tag, "1");
  EXPECT_EQ(mixed.Latest, "sha256:a2");

  auto current = Check(ctx, local, {{"p", "p@sha256:1", "", {}}, {"b", "b:1", "sha256:b", {}}},
                       nullptr, lookups);
  EXPECT_EQ(current.State, "current");
  EXPECT_EQ(current.Tag, "latest");  // the first service's tag

  // An empty service list is no error: the stack is unknown with a fixed detail.
  auto none = Check(ctx, local, {}, nullptr, lookups);
  j = none;
  EXPECT_EQ(j.dump(), R"({"state":"unknown","detail":"no images to check"})");
}

TEST(CheckTest, Classify) {
  struct Case {
    std::string from, to, want;
  };
  // A leading v, a missing trailing .0 and a differing -r suffix all still mean the same version.
  // Text that is not dotted numbers, or that is empty, is unknown. Spaces are trimmed, and a
  // change in a fourth component still counts as a patch.
  const Case cases[] = {
      {"1.2.3", "1.2.4", "patch"},
      {"1.2.3", "1.3.0", "minor"},
      {"1.2.3", "2.0.0", "major"},
      {"v1.2", "1.2", "rebuild"},
      {"1.2", "1.2.0", "rebuild"},
      {"1.2.3-r1", "1.2.3-r2", "rebuild"},
      {"1.0", "1.0", "rebuild"},
      {"latest", "1.2", "unknown"},
      {"2024-01-05", "2024-02-01", "unknown"},
      {"", "1.0", "unknown"},
      {" 1.0 ", "1.1", "minor"},
      {"1.2.3.4", "1.2.3.5", "patch"},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.from, c.to), c.want) << c.from << " -> " << c.to;
}

TEST(CheckTest, DataTiedToMajorAndImageTag) {
  // Expected true for names that stand alone, follow an owner, sit inside a longer name or differ
  // in case.
  for (auto r : {"postgres", "library/postgres", "timescale/timescaledb-ha",
                 "bitnami/mongodb-sharded", "my-postgres", "Elasticsearch"}) {
    EXPECT_TRUE(DataTiedToMajor(r)) << r;
  }
  for (auto r : {"mysql", "mariadb", "redis", "postgres-exporter/x"}) {
    EXPECT_FALSE(DataTiedToMajor(r)) << r;
  }
  // A port colon before the last slash is no tag, and a reference with only a digest has tag
  // latest.
  EXPECT_EQ(ImageTag("host:5000/app"), "latest");
  EXPECT_EQ(ImageTag("host:5000/app:1@sha256:00"), "1");
  EXPECT_EQ(ImageTag("app@sha256:00"), "latest");
}

}  // namespace
}  // namespace quorl::updates
