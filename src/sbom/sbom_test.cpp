/*
 * Tests for sbom against a fake registry. They check that Reader::For reads an image's labels and
 * config time and caches each doc, that it refuses a manifest that is not an image, and that
 * Compare and AppVersion produce their JSON and version results.
 */
#include "sbom/sbom.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "registry/client.h"
#include "registry/fake_registry.h"

namespace quorl::sbom {
namespace {

TEST(SbomTest, ForReadsTheConfigLabelsOnce) {
  registry::FakeRegistry reg;
  registry::Client client({.http = reg.clientOptions()});
  Reader reader(client);
  auto ctx = Context::Background();

  auto labelled = reg.PushImage("app", "1.0", "freebsd", "amd64",
                                {{"org.opencontainers.image.version", "1.0.3"},
                                 {"org.opencontainers.image.created", "2026-01-01T00:00:00Z"}},
                                "2026-02-02T00:00:00Z");
  auto bare = reg.PushImage("app", "1.1", "freebsd", "amd64",
                            {{"org.opencontainers.image.created", "2026-03-03T00:00:00Z"}});
  // The index lists only the labelled image; the bare image is read later through its own tag
  // digest, serving as both manifest reference and platform digest.
  auto index = reg.PushIndex("app", "multi", {{labelled, "freebsd/amd64"}});

  auto doc = reader.For(ctx, reg.Ref("app:multi"), index, labelled);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->Version, "1.0.3");
  EXPECT_EQ(doc->Created, "2026-02-02T00:00:00Z");  // the config's own time wins
  EXPECT_FALSE(doc->Packages);
  // Because the doc is cached, the repeated For must send no request, so the fake registry's count
  // stays the same.
  int asked = reg.Count();
  ASSERT_TRUE(reader.For(ctx, reg.Ref("app:multi"), index, labelled));
  EXPECT_EQ(reg.Count(), asked);

  doc = reader.For(ctx, reg.Ref("app:1.1"), bare, bare);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Version, "");
  EXPECT_EQ(doc->Created, "2026-03-03T00:00:00Z");

  // Passing the index digest as the platform digest fails, because an index is not an image
  // manifest.
  auto notImage = reader.For(ctx, reg.Ref("app:multi"), index, index);
  ASSERT_FALSE(notImage);
  EXPECT_EQ(notImage.error().message(), "not an image manifest");
  EXPECT_FALSE(reader.For(ctx, reg.Ref("app:9"), "sha256:00", "sha256:00"));
}

TEST(SbomTest, Compare) {
  Doc old{"spdx", "1.0", "t1", std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}};
  Doc fresh{"cyclonedx", "1.1", "t2", std::map<std::string, std::string>{{"b", "3"}, {"c", "1"}}};
  Doc labelsOnly{"", "1.2", "t3", std::nullopt};

  // Traced: b goes from 2 to 3 and is listed as changed, c is only in the newer doc and is added,
  // a is only in the older doc and is removed. Source comes from the newer doc.
  nlohmann::ordered_json j = Compare(&old, &fresh);
  EXPECT_EQ(j.dump(),
            R"({"versionFrom":"1.0","versionTo":"1.1","createdFrom":"t1","createdTo":"t2",)"
            R"("packages":true,"source":"cyclonedx","changed":[{"name":"b","from":"2","to":"3"}],)"
            R"("added":[{"name":"c","version":"1"}],"removed":[{"name":"a","version":"1"}]})");
  // labelsOnly has no package list, so packages is false and the source and package arrays are
  // left out.
  j = Compare(&old, &labelsOnly);
  EXPECT_EQ(j.dump(),
            R"({"versionFrom":"1.0","versionTo":"1.2","createdFrom":"t1","createdTo":"t3",)"
            R"("packages":false})");
  // With no older doc, the From fields are empty and are left out.
  j = Compare(nullptr, &labelsOnly);
  EXPECT_EQ(j.dump(), R"({"versionTo":"1.2","createdTo":"t3","packages":false})");
}

TEST(SbomTest, AppVersion) {
  Doc labelled{"", "2.0", "", std::nullopt};
  Doc packaged{"spdx", "", "", std::map<std::string, std::string>{{"nginx", "1.25.3"}}};
  EXPECT_EQ(AppVersion(&labelled, "library/nginx"), "2.0");
  // With no version label, the version of the package named nginx, the last path element, is used.
  EXPECT_EQ(AppVersion(&packaged, "library/nginx"), "1.25.3");
  EXPECT_EQ(AppVersion(&packaged, "library/redis"), "");
  EXPECT_EQ(AppVersion(nullptr, "nginx"), "");
}

}  // namespace
}  // namespace quorl::sbom
