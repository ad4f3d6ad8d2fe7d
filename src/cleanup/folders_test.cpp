/*
 * Tests for the folder rules: lexical and link-following containment, the lstat-based folder
 * check, absolute-bind detection, the time-bounded size walk, data-location filtering, and
 * gathering mounts from compose or director volumes.
 */
#include "cleanup/folders.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "stack/test_support.h"

namespace quorl::cleanup {
namespace {

namespace fs = std::filesystem;
using stack::testing::TempDir;
using stack::testing::WriteText;

TEST(Within, DecidesOnCleanedPaths) {
  struct Case {
    std::string path, root;
    bool want;
  };
  // Cleaning happens before comparing: "/data/apps//web/./x" becomes "/data/apps/web/x", and
  // "/data/apps/web/../other" becomes "/data/apps/other", outside the root. Below a ".." root the
  // rest after "../" decides: "../b" leaves "b", which is within, and "../../b" leaves "../b",
  // which is out.
  const Case cases[] = {
      {"/data/apps/web", "/data/apps/web", true},
      {"/data/apps/web/config/", "/data/apps/web", true},
      {"/data/apps//web/./x", "/data/apps/web/", true},
      {"/data/apps/webby", "/data/apps/web", false},
      {"/data/apps", "/data/apps/web", false},
      {"/data/apps/web/../other", "/data/apps/web", false},
      {"/anything", "/", true},
      {"relative/x", "/data", false},
      {"a/b", ".", true},
      {"../b", ".", false},
      {"../../b", "..", false},
      {"../b", "..", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Within(c.path, c.root), c.want) << c.path << " in " << c.root;
}

TEST(Folders, LinksAreNotRealDirsButResolveForTheSharedCheck) {
  TempDir tmp;
  fs::create_directories(tmp / "apps/web");
  fs::create_directory_symlink(tmp / "apps/web", tmp / "link");
  EXPECT_TRUE(IsRealDir(tmp / "apps/web"));
  EXPECT_FALSE(IsRealDir(tmp / "link"));
  EXPECT_FALSE(IsRealDir(tmp / "missing"));
  // Lexically the link is a different path, so only the resolved check sees it inside apps/web.
  EXPECT_FALSE(Within(tmp / "link/data", tmp / "apps/web"));
  EXPECT_TRUE(WithinResolved(tmp / "link/data", tmp / "apps/web"));
  // The expected text is built from the canonical temp path because Resolved also follows links in
  // the temp folder's own path.
  EXPECT_EQ(Resolved(tmp / "link/not/there"),
            fs::canonical(tmp.path()).string() + "/apps/web/not/there");
}

compose::Mount mount(std::string source, std::string kind) {
  compose::Mount m;
  m.Source = std::move(source);
  m.Kind = std::move(kind);
  return m;
}

TEST(BindsInside, OnlyAbsoluteBinds) {
  std::vector<compose::Mount> mounts = {
      mount("data", "volume"),
      mount("/data/apps/web", "volume"),
      mount("/etc/localtime", "bind"),
  };
  // Neither the volume at "/data/apps/web" nor the bind of "/etc/localtime" is a bind inside the
  // folder.
  EXPECT_FALSE(BindsInside(mounts, "/data/apps/web"));
  mounts.push_back(mount("/data/apps/web/config", "bind"));
  EXPECT_TRUE(BindsInside(mounts, "/data/apps/web"));
  EXPECT_FALSE(BindsInside(mounts, "/data/apps/other"));
}

// Steady time moves a second at every look, so a walk sees its limit pass.
class TickingClock : public FakeClock {
 public:
  // Each call advances one second before reading. DirSize's start read gives 1s and the first
  // entry's check gives 2s, which is 1s elapsed and under 1.5s. The second check gives 3s, which
  // is 2s elapsed, so the walk stops after one entry.
  SteadyTime Steady() override {
    Advance(std::chrono::seconds(1));
    return FakeClock::Steady();
  }
};

TEST(DirSize, CountsRegularFilesOnlyAndStopsAtItsLimit) {
  TempDir tmp;
  WriteText(tmp / "d/a", std::string(100, 'x'));
  WriteText(tmp / "d/sub/b", std::string(23, 'y'));
  WriteText(tmp / "outside", std::string(1000, 'z'));
  fs::create_symlink(tmp / "outside", tmp / "d/link-to-file");
  fs::create_directory_symlink(tmp.path(), tmp / "d/sub/link-to-dir");
  FolderSize size = DirSize(tmp / "d", std::chrono::seconds(2));
  // The 123 is 100 + 23 from the two regular files. The 1000 bytes reached only through
  // link-to-file are not counted, and link-to-dir, which points back at the temp root, is not
  // entered.
  EXPECT_EQ(size.bytes, 123);
  EXPECT_FALSE(size.more);

  TickingClock clock;
  FolderSize cut = DirSize(tmp / "d", std::chrono::milliseconds(1500), clock);
  EXPECT_TRUE(cut.more);
  // The one entry read may be a, sub or the link, giving 100 or 0 bytes, both below 123.
  EXPECT_LT(cut.bytes, 123);
  EXPECT_EQ(DirSize(tmp / "missing", std::chrono::seconds(2)).bytes, 0);
}

TEST(DataLocations, CleanedAbsoluteUniqueAndSafe) {
  auto unsafe = [](std::string_view p) -> std::string {
    return p == "/etc" ? "a system folder" : "";
  };
  // Kept: "/tank/apps/", cleaned. Dropped: "/etc" for unsafe's reason, "relative", "/", the
  // repeated "/tank/apps", and the empty storageBase.
  EXPECT_EQ(DataLocations({"/tank/apps/", "/etc", "relative", "/", "/tank/apps"}, "",
                          "/var/db/quorl", unsafe),
            (std::vector<std::string>{"/tank/apps", "/var/db/quorl/containers",
                                      "/var/db/quorl/volumes"}));
  // The doubled slash in storageBase is cleaned away.
  EXPECT_EQ(
      DataLocations({}, "/srv//base", "/var/db/quorl", unsafe),
      (std::vector<std::string>{"/srv/base", "/var/db/quorl/containers", "/var/db/quorl/volumes"}));
}

TEST(StackMounts, ComposeWithEnvironmentOrDirectorVolumes) {
  stack::Stack st;
  st.name = "web";
  st.compose =
      "services:\n  app:\n    image: x\n    volumes:\n      - ${DATA}/config:/config:ro\n"
      "      - dbdata:/var/lib/db\nvolumes:\n  dbdata:\n";
  st.env = "DATA=/tank/apps/web\n";
  // ${DATA} is expanded from the environment text, which makes the first source absolute and so a
  // bind.
  auto mounts = StackMounts(st);
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].Source, "/tank/apps/web/config");
  EXPECT_EQ(mounts[0].Kind, "bind");
  EXPECT_EQ(mounts[1].Kind, "volume");

  st.director = "options: []\n";
  // Once a director text is set, the compose text is no longer read.
  EXPECT_TRUE(StackMounts(st).empty()) << "no director reader, no mounts";
  DirectorVolumes director = [](const stack::Stack&) {
    std::vector<DirectorVolume> out(3);
    for (auto& v : out) v.service = "db";
    out[0].source = "/tank/db";
    out[1].name = "cache";
    out[2].dest = "/empty";
    return out;
  };
  // One volume has a source, one has only a name (which becomes the source), and one has neither,
  // so its Kind stays empty.
  auto fromDirector = StackMounts(st, director);
  ASSERT_EQ(fromDirector.size(), 3u);
  EXPECT_EQ(fromDirector[0].Kind, "bind");
  EXPECT_EQ(fromDirector[1].Source, "cache");
  EXPECT_EQ(fromDirector[1].Kind, "volume");
  EXPECT_EQ(fromDirector[2].Kind, "");
  EXPECT_EQ(fromDirector[0].Service, "db");
}

}  // namespace
}  // namespace quorl::cleanup
