// The store against hostile stack directories: links, FIFOs, devices and
// oversized files where documents belong.
#include "stack/stack_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/clock.h"
#include "stack/manager.h"
#include "stack/test_support.h"

namespace quorl::stack {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Each test gets a fresh temporary root with a secret file outside the stacks directory and a
// stack "web" holding a valid compose.yaml. m_ is initialized from root_ and clock_, so those two
// members must stay declared before it.
class HostileFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(root_ / "secret", "root:hash:1:0\n");
    WriteText(dir("web") + "/compose.yaml", "services: {}\n");
  }
  std::string stacks() const { return root_ / "stacks"; }
  std::string dir(const std::string& name) const { return stacks() + "/" + name; }

  TempDir root_;
  FakeClock clock_;
  Manager m_{root_ / "stacks", clock_};
};

TEST_F(HostileFilesTest, DocumentsThatAreNotRegularFilesAreRefusedByName) {
  struct Case {
    std::string file;
    std::function<void(const std::string& path)> plant;
    ErrorKind kind;
    std::string message;  // part of the error text
  };
  const std::string secret = root_ / "secret";
  // Each case plants one hostile entry and names the error kind and text that Get must report. The
  // oversized case writes exactly one byte past kMaxStackFile.
  const Case cases[] = {
      {"compose.yaml", [&](const std::string& p) { fs::create_symlink(secret, p); },
       ErrorKind::kInvalid, "compose.yaml is not a regular file"},
      {"compose.yaml", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
       ErrorKind::kInvalid, "compose.yaml is not a regular file"},
      {"compose.yaml", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       ErrorKind::kInvalid, "compose.yaml is not a regular file"},
      {"compose.yaml",
       [](const std::string& p) { WriteText(p, std::string(kMaxStackFile + 1, '#')); },
       ErrorKind::kTooLarge, "compose.yaml is larger than 4 MiB, the most a stack file may hold"},
      {".env", [&](const std::string& p) { fs::create_symlink(secret, p); }, ErrorKind::kInvalid,
       ".env is not a regular file"},
      {"Makejail", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       ErrorKind::kInvalid, "Makejail is not a regular file"},
  };
  for (const Case& c : cases) {
    const std::string path = dir("web") + "/" + c.file;
    // The good compose.yaml is removed before planting and restored afterwards, so every case
    // starts from the same valid stack.
    fs::remove(path);
    c.plant(path);
    auto s = m_.Get("web");
    ASSERT_FALSE(s) << c.file;
    EXPECT_EQ(s.error().kind(), c.kind) << s.error().message();
    EXPECT_NE(s.error().message().find(c.message), std::string::npos) << s.error().message();
    // The error text must never contain the secret's contents, which would show that a link had
    // been followed.
    EXPECT_EQ(s.error().message().find("root:hash"), std::string::npos);
    // A save through Update never takes the refused file for an empty one.
    EXPECT_FALSE(m_.Update("web", [](Stack&) { return Ok(); }));
    fs::remove(path);
    WriteText(dir("web") + "/compose.yaml", "services: {}\n");
  }
  // After all cases the secret is byte-for-byte unchanged, so no refused write went through a link
  // to it.
  EXPECT_EQ(ReadText(root_ / "secret"), "root:hash:1:0\n");
}

TEST_F(HostileFilesTest, LinkedStackDirectoryIsNeitherListedNorWritten) {
  // A stack directory that points outside the stacks directory.
  WriteText(root_ / "elsewhere/compose.yaml", "services: {}\n");
  // stacks/outside becomes a link to a directory that is itself a valid stack, so only the link
  // check can reject it.
  fs::create_directory_symlink(root_ / "elsewhere", dir("outside"));

  auto list = m_.List();
  ASSERT_TRUE(list);
  // List leaves out the linked directory, so only "web" remains.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "web");

  auto got = m_.Get("outside");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("is a symbolic link"), std::string::npos)
      << got.error().message();
  EXPECT_FALSE(m_.SetDisplayName("outside", "Renamed"));
  Stack s;
  s.name = "outside";
  s.compose = "services: {x: {}}\n";
  EXPECT_FALSE(m_.Replace(s));
  // Neither the failed display-name change nor the failed Replace may create or change anything in
  // the link's target.
  EXPECT_FALSE(fs::exists(root_ / "elsewhere/state.json"));
  EXPECT_EQ(ReadText(root_ / "elsewhere/compose.yaml"), "services: {}\n");
}

TEST_F(HostileFilesTest, LinkedStateAndIconAreNotRead) {
  fs::create_symlink(root_ / "secret", dir("web") + "/state.json");
  fs::create_symlink(root_ / "secret", dir("web") + "/icon.png");
  auto list = m_.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // In List, a linked state.json reads as no state and a linked icon as no icon, while LoadState
  // reports the refusal as an error.
  EXPECT_FALSE((*list)[0].state);
  EXPECT_EQ((*list)[0].icon, "");
  auto state = m_.LoadState("web");
  ASSERT_FALSE(state);
  EXPECT_NE(state.error().message().find("state.json is not a regular file"), std::string::npos);
  // A state change refuses too, and the link's target stays as it was.
  EXPECT_FALSE(m_.SetGroup("web", "g"));
  EXPECT_EQ(ReadText(root_ / "secret"), "root:hash:1:0\n");

  // A regular icon beside it is found.
  WriteText(dir("web") + "/icon.svg", "<svg/>");
  // A regular icon.svg beside the linked icon.png is still found.
  EXPECT_EQ(IconFile(dir("web")), "icon.svg");
}

TEST_F(HostileFilesTest, WritesReplaceALinkInsteadOfFollowingIt) {
  fs::remove(dir("web") + "/compose.yaml");
  fs::create_symlink(root_ / "secret", dir("web") + "/compose.yaml");
  Stack s;
  s.name = "web";
  s.compose = "services: {}\n";
  // Replace succeeds because the write renames a new file over the link's name instead of opening
  // the link.
  ASSERT_TRUE(m_.Replace(s));
  EXPECT_FALSE(fs::is_symlink(dir("web") + "/compose.yaml"));
  EXPECT_EQ(ReadText(dir("web") + "/compose.yaml"), "services: {}\n");
  EXPECT_EQ(ReadText(root_ / "secret"), "root:hash:1:0\n");
}

}  // namespace
}  // namespace quorl::stack
