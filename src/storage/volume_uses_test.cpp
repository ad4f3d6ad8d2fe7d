// The stacks that declare each named volume.
#include "storage/volume_uses.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quorl::storage {
namespace {

TEST(StackVolumeUses, OwnNameAndProjectName) {
  char tmpl[] = "/tmp/uses-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto write = [&](const std::string& name, const std::string& compose) {
    std::filesystem::create_directories(dir + "/" + name);
    std::ofstream(dir + "/" + name + "/compose.yaml") << compose;
  };
  write("Media", "services:\n  a:\n    image: x\nvolumes:\n  data:\n  cache: {}\n");
  write("web", "services:\n  a:\n    image: x\nvolumes:\n  data:\n");
  write("plain", "services:\n  a:\n    image: x\n");
  write("broken", "services: [\n");
  stack::Manager m(dir);
  auto uses = StackVolumeUses(m);
  using V = std::vector<std::string>;
  EXPECT_EQ(uses["data"], (V{"Media", "web"}));
  EXPECT_EQ(uses["media_data"], V{"Media"});
  EXPECT_EQ(uses["media_cache"], V{"Media"});
  EXPECT_EQ(uses["web_data"], V{"web"});
  EXPECT_EQ(uses.size(), 5u);
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(StackVolumeUses(m).empty()) << "a store that cannot be listed";
}

}  // namespace
}  // namespace quorl::storage
