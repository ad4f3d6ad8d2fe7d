// App-data locations: the effective list, the choice, the safety check and
// the list a save stores.
#include "storage/locations.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace quorl::storage {
namespace {

TEST(Locations, EffectiveListAndChoice) {
  EXPECT_EQ(AppDataLocations({}, "", "/var/db/quorl"),
            std::vector<std::string>{"/var/db/quorl/containers"});
  EXPECT_EQ(AppDataLocations({}, "/env", "/var/db/quorl"), std::vector<std::string>{"/env"});
  EXPECT_EQ(AppDataLocations({"/a", "/b"}, "/env", "/r"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(StorageBase({"/a", "/b"}, "/env", "/r"), "/a");
  std::vector<std::string> locs = {"/a", "/b"};
  EXPECT_EQ(ChooseAppData(" /b ", locs), "/b");
  EXPECT_EQ(ChooseAppData("/c", locs), "/a") << "an unknown location falls back silently";
  EXPECT_EQ(ChooseAppData("", locs), "/a");
}

TEST(Locations, UnsafeDataLocation) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/", "/ is a system folder"},
      {"/var/db/", "/var/db is a system folder"},
      {"/usr/local", "/usr/local is a system folder"},
      {"/etc/apps", "/etc/apps lies inside the system folder /etc"},
      {"/usr/local/etc", "/usr/local/etc lies inside the system folder /usr"},
      {"/lib64/x", "/lib64/x lies inside the system folder /lib64"},
      {"/var/db/pkg/x", "/var/db/pkg/x lies inside the system folder /var/db"},
      {"/root/apps", "/root/apps lies inside the system folder /root"},
      {"/var/db/quorl", "/var/db/quorl holds quorl's own folder (/var/db/quorl)"},
      {"/var/db/quorl/", "/var/db/quorl holds quorl's own folder (/var/db/quorl)"},
      {"/var/db/quorl/containers", ""},  // the default location, inside the data root
      {"/usr/home/alice/apps", ""},
      {"/containers", ""},
      {"/var/dbx", ""},
      {"/mnt/media", ""},
      {"/usrx/y", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnsafeDataLocation(c.path, "/var/db/quorl"), c.want) << c.path;
  }
  EXPECT_EQ(UnsafeDataLocation("/data", "/data/quorl"),
            "/data holds quorl's own folder (/data/quorl)");
  EXPECT_EQ(UnsafeDataLocation("/data/other", "/data/quorl"), "");
}

TEST(Locations, LinksAreJudgedByWhereTheyLead) {
  char tmpl[] = "/tmp/locs-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/root");
  std::filesystem::create_symlink("/etc", dir + "/to-etc");
  std::filesystem::create_symlink("/", dir + "/to-top");
  std::filesystem::create_symlink(dir, dir + "/to-dir");
  std::string root = dir + "/root";
  struct Case {
    std::string path, want;
  } cases[] = {
      {dir + "/to-etc", dir + "/to-etc (a link to /etc) is a system folder"},
      {dir + "/to-etc/apps/new", dir + "/to-etc/apps/new (a link to /etc/apps/new) lies inside "
                                       "the system folder /etc"},
      {dir + "/to-top/usr/local/etc", dir + "/to-top/usr/local/etc (a link to /usr/local/etc) "
                                            "lies inside the system folder /usr"},
      {dir + "/to-dir",
       dir + "/to-dir (a link to " + dir + ") holds quorl's own folder (" + root + ")"},
      {dir + "/to-dir/apps", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UnsafeDataLocation(c.path, root), c.want) << c.path;
  std::filesystem::remove_all(dir);
}

TEST(Locations, CleanLocations) {
  struct Case {
    std::vector<std::string> locations;
    std::string base;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {{" /data/ ", "/data", "", "  "}, "", {"/data"}, ""},
      {{"/a//", "/b", "/a"}, "/ignored", {"/a", "/b"}, ""},
      {{}, "/from-base/", {"/from-base"}, ""},
      {{}, "  ", {}, ""},
      {{"/ok", "data"}, "", {}, "App data locations must be absolute paths: data"},
      {{"/"},
       "",
       {},
       "not an App data location: / is a system folder. Pick a folder of its own, like "
       "/containers"},
      {{"/usr/local"},
       "",
       {},
       "not an App data location: /usr/local is a system folder. Pick a "
       "folder of its own, like /containers"},
      {{"/usr/local/etc/apps"},
       "",
       {},
       "not an App data location: /usr/local/etc/apps lies inside "
       "the system folder /usr. Pick a folder of its own, like "
       "/containers"},
      {{"/q"},
       "",
       {},
       "not an App data location: /q holds quorl's own folder (/q/data). Pick a "
       "folder of its own, like /containers"},
  };
  for (const auto& c : cases) {
    auto got = CleanLocations(c.locations, c.base, "/q/data");
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.err;
      EXPECT_EQ(got.error().message(), c.err);
      EXPECT_TRUE(got.error().Is(ErrorKind::kInvalid));
    }
  }
}

}  // namespace
}  // namespace quorl::storage
