// The folder browser: listing, the managed roots and creating folders.
#include "storage/browse.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace quorl::storage {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh folder under /tmp and removes it whole afterwards, so cases can create
// folders, files and links without affecting other tests.
class BrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/browse-XXXXXX";
    // mkdtemp fills in the six X's in place, which is why the template is a writable array rather
    // than a string literal.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// Keeps the entries in listing order, so comparing the result also checks the byte-order sort.
std::vector<std::string> names(const Listing& l) {
  std::vector<std::string> out;
  for (const auto& e : l.entries) out.push_back(e.name);
  return out;
}

TEST_F(BrowseTest, ListsFoldersOfTheNearestExistingFolder) {
  // The fixture mixes folders, a hidden folder, plain files, a link to a folder, a link to a file
  // and a dangling link; only real folders and link-to-a are listed, and ".hidden" sorts first in
  // byte order.
  fs::create_directories(dir_ + "/b");
  fs::create_directories(dir_ + "/.hidden");
  fs::create_directories(dir_ + "/a");
  fs::create_directories(dir_ + "/only-files");
  std::ofstream(dir_ + "/file.txt") << "x";
  std::ofstream(dir_ + "/only-files/f") << "x";
  fs::create_symlink(dir_ + "/a", dir_ + "/link-to-a");
  fs::create_symlink(dir_ + "/file.txt", dir_ + "/link-to-file");
  fs::create_symlink(dir_ + "/gone", dir_ + "/dangling");
  struct Case {
    std::string path;
    std::string wantPath, wantRequested;
    std::vector<std::string> wantNames;
  } cases[] = {
      {dir_, dir_, dir_, {".hidden", "a", "b", "link-to-a", "only-files"}},
      {dir_ + "/", dir_, dir_, {".hidden", "a", "b", "link-to-a", "only-files"}},
      {dir_ + "/file.txt",
       dir_,
       dir_ + "/file.txt",
       {".hidden", "a", "b", "link-to-a", "only-files"}},
      {dir_ + "/x/y/z", dir_, dir_ + "/x/y/z", {".hidden", "a", "b", "link-to-a", "only-files"}},
      {dir_ + "/a/../only-files", dir_ + "/only-files", dir_ + "/only-files", {}},
  };
  // A file or a missing path falls back to the nearest existing folder above it (dir_/x/y/z lists
  // dir_), while requested keeps the cleaned path as asked; "a/../only-files" is cleaned before
  // lookup, so it lists only-files, which has no subfolders.
  for (const auto& c : cases) {
    auto l = ListFolders(c.path);
    ASSERT_TRUE(l) << c.path << ": " << l.error().message();
    EXPECT_EQ(l->path, c.wantPath) << c.path;
    EXPECT_EQ(l->requested, c.wantRequested) << c.path;
    // The parent follows the folder actually listed, not the path requested.
    EXPECT_EQ(l->parent, DirName(c.wantPath)) << c.path;
    EXPECT_EQ(names(*l), c.wantNames) << c.path;
  }
  // The JSON keeps insertion order, and a folder without subfolders gives an empty array rather
  // than null.
  nlohmann::ordered_json j = *ListFolders(dir_ + "/only-files");
  EXPECT_EQ(j.dump(), R"({"entries":[],"parent":")" + dir_ + R"(","path":")" + dir_ +
                          R"(/only-files","requested":")" + dir_ + R"(/only-files"})");
}

TEST_F(BrowseTest, TopAndRelativePaths) {
  // "", "/" and "//" all clean to the root, whose parent is the empty string.
  for (const char* p : {"", "/", "//"}) {
    auto l = ListFolders(p);
    ASSERT_TRUE(l) << p;
    EXPECT_EQ(l->path, "/");
    EXPECT_EQ(l->requested, "/");
    EXPECT_EQ(l->parent, "");
  }
  // A relative path is refused rather than looked up.
  auto rel = ListFolders("tmp/x");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), "path must be absolute");
}

TEST(ManagedRoots, LocationsThenAbsoluteNonTemplateSetFolders) {
  std::vector<FolderSet> sets = {
      {"m", "M", {"/media/movies/", "rel", "/srv/{{stack}}/x", "/etc/evil"}, ""},
      {"t", "T", {"/media/tv"}, ""}};
  // "/" is left out because it holds the data root, "/media/movies/" is cleaned, "rel" is not
  // absolute, the "{{stack}}" folder is a template and "/etc/evil" lies in a system tree; the data
  // root itself is never added.
  auto roots = ManagedRoots({"/containers", "/"}, sets, "/var/db/quorl");
  EXPECT_EQ(roots, (std::vector<std::string>{"/containers", "/media/movies", "/media/tv"}))
      << "the data root is no root; neither is a system folder stored before the checks";
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"/containers", true},      {"/containers/app/data", true},
      {"/containers/", true},     {"/containersx", false},
      {"/media", false},          {"/media/tv/../movies/a", true},
      {"/srv/x/x", false},        {"/tmp/a", false},
      {"/var/db/quorl/x", false},
  };
  // Membership is by whole path component after cleaning: "/containersx" is not inside
  // "/containers", "/media/tv/../movies/a" cleans into /media/movies, and "/media", a parent of
  // roots, does not count.
  for (const auto& c : cases) EXPECT_EQ(UnderManagedStorage(c.path, roots), c.want) << c.path;
}

TEST_F(BrowseTest, MakeFolderChecksAndOwners) {
  bool root = ::geteuid() == 0;
  Owner system{::geteuid(), ::getegid()};
  // Only a root process can hand folders to another user, so otherwise apps and system are the
  // same ids.
  Owner apps = root ? Owner{1000, 1000} : system;
  std::string loc = dir_ + "/srv/apps";  // a location whose parent is missing too
  // dir_/media does not exist yet; the last check puts a file in its place.
  std::vector<std::string> roots = {loc, dir_ + "/media"};
  // A sibling of the temp folder in /tmp, outside every root, with a unique name because the temp
  // folder's name is unique.
  std::string outside = BaseName(dir_) + "-unmanaged";
  struct Case {
    std::string path, name, want, err;
  } cases[] = {
      {dir_ + "/srv", "apps", loc, ""},
      {loc, "a/b", loc + "/a/b", ""},
      {loc, "c/../d", loc + "/d", ""},
      {loc + "/a/", "b", loc + "/a/b", ""},
      {loc, "../x", "", "invalid directory name"},
      {loc, "..", "", "invalid directory name"},
      {loc, ".", "", "invalid directory name"},
      {loc, "", "", "invalid directory name"},
      {loc, "/abs", "", "invalid directory name"},
      {"rel", "x", "", "path must be absolute"},
      {dir_, "other", "",
       "quorl only creates folders under its App data locations or folder sets; create " + dir_ +
           "/other by hand"},
      {"/tmp", outside, "",
       "quorl only creates folders under its App data locations or folder sets; create /tmp/" +
           outside + " by hand"},
  };
  // The passing cases build on each other in order: the first creates loc itself below its missing
  // parent, the next ones create inside it; "c/../d" cleans to "d", while names that escape, are
  // absolute or are empty fail before any root check.
  for (const auto& c : cases) {
    auto got = MakeFolder(c.path, c.name, roots, system, apps);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.path << " " << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
      EXPECT_TRUE(fs::is_directory(c.want));
    } else {
      ASSERT_FALSE(got) << c.path << " " << c.name;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  // A refused request leaves nothing on disk.
  EXPECT_FALSE(fs::exists(dir_ + "/other"));
  EXPECT_FALSE(fs::exists("/tmp/" + outside));
  // lstat reports the owner of a link itself rather than of its target.
  auto owner = [](const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return std::pair<std::int64_t, std::int64_t>(st.st_uid, st.st_gid);
  };
  using P = std::pair<std::int64_t, std::int64_t>;
  // dir_/srv lies above the root loc, so it goes to system; loc and everything below it go to
  // apps.
  EXPECT_EQ(owner(dir_ + "/srv"), P(system.uid, system.gid)) << "above the root: the system's";
  EXPECT_EQ(owner(loc), P(apps.uid, apps.gid));
  EXPECT_EQ(owner(loc + "/a/b"), P(apps.uid, apps.gid));
  struct stat st {};
  ::stat(loc.c_str(), &st);
  // The mode is 0755 minus the process umask; umask can only be read by setting it, so the lambda
  // sets 0 and puts the old value back.
  EXPECT_EQ(
      st.st_mode & 0777, 0755u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  // A creation failure is the creation's own error.
  std::ofstream(dir_ + "/media") << "a file where the root should be";
  // The file named media sits where the root dir_/media would be, so the error is the creation's
  // own text, not the refusal for paths outside the roots.
  auto blocked = MakeFolder(dir_, "media/x", roots, system, apps);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), dir_ + "/media is not a folder");
}

}  // namespace
}  // namespace quorl::storage
