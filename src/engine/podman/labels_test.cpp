/*
 * Pins down the label and name helpers. The podman service label beats the docker one unless it is
 * empty, and a container name loses exactly one leading slash. Project names are lower-cased. An
 * empty service filter keeps everything, while a non-empty one keeps only exact names.
 */
#include "engine/podman/labels.h"

#include <gtest/gtest.h>

namespace quorl::podman {
namespace {

TEST(Labels, ServiceOfFallsBackToTheDockerLabel) {
  using L = std::map<std::string, std::string>;
  EXPECT_EQ(serviceOf(L{{kServiceLabel, "web"}, {kDockerServiceLabel, "db"}}), "web");
  EXPECT_EQ(serviceOf(L{{kServiceLabel, ""}, {kDockerServiceLabel, "db"}}), "db");
  EXPECT_EQ(serviceOf(L{{kDockerServiceLabel, "db"}}), "db");
  EXPECT_EQ(serviceOf(L{{"other", "x"}}), "");
}

TEST(Labels, NamesAndFilters) {
  EXPECT_EQ(containerName({"/web_1", "alias"}), "web_1");
  EXPECT_EQ(containerName({"//odd"}), "/odd");
  EXPECT_EQ(containerName({}), "");
  EXPECT_EQ(projectOf("My-Stack"), "my-stack");
  // An empty service name passes only the empty filter.
  EXPECT_TRUE(keptByServices("", {}));
  EXPECT_FALSE(keptByServices("", {"web"}));
  EXPECT_TRUE(keptByServices("web", {"db", "web"}));
  EXPECT_FALSE(keptByServices("web2", {"web"}));
}

}  // namespace
}  // namespace quorl::podman
