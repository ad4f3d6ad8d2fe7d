/*
 * Checks MkdirOwned, Provision and trustedDir against the real filesystem. The fixture needs root
 * so that owners can be changed. It fixes the umask at 022 and restores it afterwards. It builds a
 * fresh root-owned 0755 folder, which trustedDir accepts, so links directly inside it are
 * followed. The tests cover making and leaving folders, each refusal message, following links and
 * a link swapped in by the level hook.
 */
#include "manifest/safedir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quorl::manifest {
namespace {

namespace fs = std::filesystem;

// A temporary tree owned by root with mode 0755 (the tests run as root).
class MkdirOwnedTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    // A fixed umask makes the expected modes predictable: 0777 is made as 0755.
    oldMask_ = ::umask(022);
    char tmpl[] = "/tmp/mkdirowned-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // root_ is set only after mkdtemp succeeds, so TearDown removes nothing after a skip.
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
    ::umask(oldMask_);
  }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  struct Info {
    bool exists = false;
    bool dir = false;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
  };
  static Info info(const std::string& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return {};
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits.
    return {true, S_ISDIR(st.st_mode), st.st_uid, st.st_gid, st.st_mode & 07777};
  }

  std::string root_;
  mode_t oldMask_ = 022;
};

TEST_F(MkdirOwnedTest, MakesMissingLevelsAndLeavesExistingOnes) {
  fs::create_directory(path("a"));
  ::chmod(path("a").c_str(), 0700);
  // "a" exists, so only b and c are made with the new owner and mode.
  ASSERT_TRUE(MkdirOwned(path("a/b/c"), 1000, 1001, 0750));
  Info a = info(path("a"));
  EXPECT_EQ(a.uid, 0u);
  EXPECT_EQ(a.mode, 0700u) << "an existing folder is never changed";
  for (const char* made : {"a/b", "a/b/c"}) {
    Info i = info(path(made));
    EXPECT_TRUE(i.dir) << made;
    EXPECT_EQ(i.uid, 1000u) << made;
    EXPECT_EQ(i.gid, 1001u) << made;
    EXPECT_EQ(i.mode, 0750u) << made;
  }
  // Again: everything exists, nothing changes.
  ::chmod(path("a/b/c").c_str(), 0711);
  // The trailing slash is accepted, and since every level exists, owner 0 and mode 0700 are
  // ignored.
  ASSERT_TRUE(MkdirOwned(path("a/b/c/"), 0, 0, 0700));
  EXPECT_EQ(info(path("a/b/c")).mode, 0711u);
  EXPECT_EQ(info(path("a/b/c")).uid, 1000u);
  // The umask applies.
  ASSERT_TRUE(MkdirOwned(path("m"), 0, 0, 0777));
  EXPECT_EQ(info(path("m")).mode, 0755u);
  ASSERT_TRUE(Provision({{path("p/q"), 5, 6, 0700}, {path("p/r"), 7, 8, 0711}}));
  EXPECT_EQ(info(path("p/q")).uid, 5u);
  EXPECT_EQ(info(path("p/r")).gid, 8u);
}

TEST_F(MkdirOwnedTest, Refusals) {
  std::ofstream(path("file")) << "x";
  fs::create_directory(path("real"));
  // A folder that is not root's, holding a link.
  fs::create_directory(path("user"));
  // A folder owned by uid 1000 fails trustedDir, so the link inside it is refused.
  ASSERT_EQ(::chown(path("user").c_str(), 1000, 1000), 0);
  fs::create_directory_symlink(path("real"), path("user/link"));
  // A root folder that its group may write, holding a link.
  fs::create_directory(path("group"));
  ::chmod(path("group").c_str(), 0775);
  fs::create_directory_symlink(path("real"), path("group/link"));
  fs::create_directory_symlink(path("nowhere"), path("dangling"));
  fs::create_symlink(path("file"), path("to-file"));

  struct Case {
    std::string path, want;
  };
  // For "file/x" the error names the element in the way, "file", while the link errors name the
  // whole requested path first.
  std::vector<Case> cases = {
      {"relative/x", "relative/x is not an absolute path"},
      {path("real/../x"), path("real/../x") + " climbs out with .."},
      {path("file/x"), path("file") + " is not a folder"},
      {path("file"), path("file") + " is not a folder"},
      {path("user/link/x"), path("user/link/x") + " goes through the symlink " + path("user/link") +
                                ", in a folder that is not root's: create it by hand"},
      {path("group/link/x"), path("group/link/x") + " goes through the symlink " +
                                 path("group/link") +
                                 ", in a folder that is not root's: create it by hand"},
      {path("dangling/x"),
       path("dangling/x") + " goes through the dangling symlink " + path("dangling")},
      {path("to-file"), path("to-file") + " is not a folder"},
  };
  for (const auto& c : cases) {
    auto st = MkdirOwned(c.path, 1000, 1000, 0755);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message(), c.want);
  }
  // "real" stays empty, showing that nothing was made through the refused links.
  EXPECT_TRUE(fs::is_empty(path("real"))) << "nothing made through a refused link";
  EXPECT_FALSE(fs::exists(path("nowhere")));

  // 01755 sets the sticky bit, beyond 0777, so it fails with EINVAL and no folder is made.
  auto bits = MkdirOwned(path("sticky"), 0, 0, 01755);
  ASSERT_FALSE(bits);
  EXPECT_EQ(bits.error().message(), "mkdir " + path("sticky") + ": Invalid argument");
  EXPECT_FALSE(fs::exists(path("sticky")));

  // Provision stops at the first failure.
  auto p = Provision(
      {{path("one"), 0, 0, 0755}, {path("file/x"), 0, 0, 0755}, {path("three"), 0, 0, 0755}});
  // "one" is made before the failing "file/x", and "three" is never attempted.
  ASSERT_FALSE(p);
  EXPECT_TRUE(fs::exists(path("one")));
  EXPECT_FALSE(fs::exists(path("three")));
}

TEST_F(MkdirOwnedTest, FollowsLinksOnlyInRootsFolders) {
  fs::create_directory(path("real"));
  fs::create_directory_symlink(path("real"), path("link"));
  // root_ is root's and not group- or other-writable, so the link is followed and "new" is made
  // inside "real".
  ASSERT_TRUE(MkdirOwned(path("link/new"), 1000, 1000, 0755));
  EXPECT_TRUE(info(path("real/new")).dir);
  EXPECT_EQ(info(path("real/new")).uid, 1000u);
}

// Between two levels a link replaces the folder just made and points
// outside; the next level must not be made through it.
TEST_F(MkdirOwnedTest, ALinkSwappedInMeanwhileLeadsNowhere) {
  fs::create_directory(path("inside"));
  fs::create_directory(path("outside"));
  // An absolute target and a relative one both resolve outside inside/, the top that was opened,
  // so reopening inside/a beneath it fails. The error names inside/a/b, the level that could not
  // be made.
  for (std::string target : {path("outside"), std::string("../outside")}) {
    fs::remove_all(path("inside/a"));
    // The hook replaces the just-made inside/a with a link; the moved folder is kept aside and
    // removed after each run.
    auto st = MkdirOwned(path("inside/a/b/c"), 1000, 1000, 0755, [&](const std::string& made) {
      if (made != path("inside/a")) return;
      fs::rename(made, path("inside/a.moved"));
      fs::create_directory_symlink(target, made);
    });
    ASSERT_FALSE(st) << target;
    EXPECT_TRUE(st.error().message().starts_with("mkdir " + path("inside/a/b") + ": "))
        << st.error().message();
    EXPECT_TRUE(fs::is_empty(path("outside"))) << target;
    fs::remove_all(path("inside/a.moved"));
  }
}

// These expectations depend on the host: "/" owned by root with no group or other write, and /tmp
// writable by everyone.
TEST(TrustedDir, OwnerAndWriteBits) {
  EXPECT_TRUE(trustedDir("/"));
  EXPECT_FALSE(trustedDir("/tmp")) << "anyone may write it";
  EXPECT_FALSE(trustedDir("/no/such/folder"));
}

}  // namespace
}  // namespace quorl::manifest
