/*
 * Table tests for reference splitting; each failure message names the input that broke.
 */
#include "registry/ref.h"

#include <gtest/gtest.h>

namespace quorl::registry {
namespace {

TEST(RefTest, SplitImage) {
  struct Case {
    std::string image, registry, path;
  };
  // The cases cover bare names, user namespaces, "localhost" with and without a port, the
  // "docker.io" short name mapped to the API host, and trimmed surrounding spaces.
  const Case cases[] = {
      {"redis", "registry-1.docker.io", "library/redis"},
      {"nginx:1.25", "registry-1.docker.io", "library/nginx:1.25"},
      {"bitnami/redis", "registry-1.docker.io", "bitnami/redis"},
      {"localhost/app", "localhost", "app"},
      {"localhost:5000/app", "localhost:5000", "app"},
      {"docker.io/library/redis", "registry-1.docker.io", "library/redis"},
      {"  ghcr.io/a/b:1 ", "ghcr.io", "a/b:1"},
  };
  for (const auto& c : cases) {
    auto n = SplitImage(c.image);
    EXPECT_EQ(n.registry, c.registry) << c.image;
    EXPECT_EQ(n.path, c.path) << c.image;
  }
}

TEST(RefTest, RepoAndManifestReference) {
  struct Case {
    std::string image, repo, repository, reference;
  };
  // Repo keeps the registry and ManifestRefOf drops it, and a digest beats a tag. So
  // "localhost:5000/app:1.2@sha256:ab" gives "localhost:5000/app", "app" and "sha256:ab".
  const Case cases[] = {
      {"localhost:5000/app:1.2@sha256:ab", "localhost:5000/app", "app", "sha256:ab"},
      {"nginx", "nginx", "library/nginx", "latest"},
      {"host:5000/team/app", "host:5000/team/app", "team/app", "latest"},
      {"host:5000/team/app:2", "host:5000/team/app", "team/app", "2"},
      {"app:1.0@sha256:cd", "app", "library/app", "sha256:cd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Repo(c.image), c.repo) << c.image;
    auto t = ManifestRefOf(c.image);
    EXPECT_EQ(t.repository, c.repository) << c.image;
    EXPECT_EQ(t.reference, c.reference) << c.image;
  }
}

}  // namespace
}  // namespace quorl::registry
