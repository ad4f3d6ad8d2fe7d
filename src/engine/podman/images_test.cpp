/*
 * Checks servicesImages on projects read by readProject: TAG comes from the stack's env, images
 * keep compose order with the duplicate listed twice, and the build-only service is skipped. The
 * service filter drops names that have no image or no service. A compose that cannot be parsed
 * yields no images.
 */
#include <gtest/gtest.h>

#include "compose/project.h"
#include "engine/podman/backend.h"
#include "engine/podman/bringup.h"
#include "stack/stack.h"

namespace quorl::podman {
namespace {

TEST(ServicesImages, ComposeOrderDuplicatesKeptNoImageSkipped) {
  stack::Stack st;
  st.name = "app";
  st.env = "TAG=1.25\n";
  st.compose =
      "services:\n"
      "  web:\n"
      "    image: nginx:${TAG}\n"
      "  worker:\n"
      "    build: .\n"
      "  db:\n"
      "    image: postgres:16\n"
      "  web2:\n"
      "    image: nginx:${TAG}\n";
  EXPECT_EQ(servicesImages(readProject(st), {}),
            (std::vector<std::string>{"nginx:1.25", "postgres:16", "nginx:1.25"}));
  EXPECT_EQ(servicesImages(readProject(st), {"db", "worker"}),
            (std::vector<std::string>{"postgres:16"}));
  EXPECT_TRUE(servicesImages(readProject(st), {"nope"}).empty());
  st.compose = "services: [unclosed";
  EXPECT_TRUE(servicesImages(readProject(st), {}).empty());
}

}  // namespace
}  // namespace quorl::podman
