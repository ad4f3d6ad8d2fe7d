/*
 * Checks provisionBindDirs as root against a temporary tree. One compose file mixes a folder under
 * the data root, a bound file, a folder outside the root and a named volume. A second compose file
 * makes one folder fail so the rest can be seen still being made.
 */
#include "install/preflight.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "stack/test_support.h"

namespace quorl::install {
namespace {

// A failed stat leaves exists false and both IDs at 0, the same as a default Owner, which the
// cases use for "not made".
struct Owner {
  bool exists = false;
  unsigned uid = 0, gid = 0;
};
Owner ownerOf(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return {};
  return {true, sb.st_uid, sb.st_gid};
}

TEST(ProvisionBindDirs, MakesMissingSourcesForTheAppsOwner) {
  // Only root can give folders an owner other than itself.
  if (::geteuid() != 0) GTEST_SKIP() << "owners can only be given by root";
  stack::testing::TempDir tmp;
  const std::string root = tmp / "quorl", outside = tmp / "srv";
  ASSERT_TRUE(MakeDirs(root));
  ASSERT_TRUE(WriteFileAtomic(root + "/app.conf", "x"));
  ASSERT_TRUE(WriteFileAtomic(tmp / "blocker", "x"));
  stack::Stack st;
  st.name = "wiki";
  // The config source has a doubled slash and a trailing slash that CleanPath must undo before it
  // matches the created folder.
  st.compose = "services:\n  web:\n    image: x\n    volumes:\n      - " + root +
               "/apps/wiki//config/:/config\n      - " + root + "/app.conf:/etc/app.conf\n      - " +
               outside + "/media:/media\n      - data:/data\n";

  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    bool onHost;
    Owner config, media;
  };
  // In the jail PUID "abc" is not a number and PGID is missing, so both become 1000, and the
  // folder outside the root is not made. On the host "0" is a valid ID and both folders are made.
  const Case cases[] = {
      {"in a jail only the data root", {{"PUID", "abc"}}, false, {true, 1000, 1000}, {}},
      {"on the host everything", {{"PUID", "0"}, {"PGID", "33"}}, true, {true, 0, 33},
       {true, 0, 33}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing the created folders first makes each case check creation afresh.
    std::filesystem::remove_all(root + "/apps");
    std::filesystem::remove_all(outside);
    // The data root is passed with a trailing slash to exercise the prefix trimming.
    EXPECT_EQ(provisionBindDirs(st, c.env, root + "/", c.onHost), std::vector<std::string>{});
    Owner config = ownerOf(root + "/apps/wiki/config"), media = ownerOf(outside + "/media");
    EXPECT_EQ(config.exists, c.config.exists);
    EXPECT_EQ(config.uid, c.config.uid);
    EXPECT_EQ(config.gid, c.config.gid);
    EXPECT_EQ(media.exists, c.media.exists);
    EXPECT_EQ(media.uid, c.media.uid);
    EXPECT_EQ(media.gid, c.media.gid);
    EXPECT_EQ(ReadFile(root + "/app.conf").value(), "x") << "a bound file stays";
  }

  // "blocker" is a file, so "<blocker>/sub" cannot be made. That one failure must not stop "/more"
  // from being made.
  st.compose = "services:\n  web:\n    image: x\n    volumes:\n      - " + tmp / "blocker" +
               "/sub:/sub\n      - " + outside + "/more:/more\n";
  std::vector<std::string> problems = provisionBindDirs(st, {}, root, true);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].starts_with("bind mount " + tmp / "blocker" + "/sub: cannot create: "))
      << problems[0];
  EXPECT_TRUE(ownerOf(outside + "/more").exists) << "the other folders are still made";
}

}  // namespace
}  // namespace quorl::install
