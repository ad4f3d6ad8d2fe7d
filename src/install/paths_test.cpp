/*
 * Table tests of the folder helpers in paths.h. They cover template words, spacing and unknown
 * words, the choice of a path list's first non-blank folder, and which expanded folders inside the
 * location are created and how many times. They also cover ownership by stack name or display
 * slug, and distinct subfolder names within a set.
 */
#include "install/paths.h"

#include <gtest/gtest.h>

namespace quorl::install {
namespace {

TEST(ExpandPathTemplate, Words) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"{{appdata}}/media/{{ stack }}", "/tank/apps/media/wiki"},
      {"{{base}}/x", "/tank/apps/x"},
      {"{{ other }}/x", "{{ other }}/x"},
      {"/plain", "/plain"},
      {"{{stack}}{{stack}}", "wikiwiki"},
  };
  // Every case uses the stack "wiki" and the location "/tank/apps".
  for (const auto& c : cases) EXPECT_EQ(expandPathTemplate(c.in, "wiki", "/tank/apps"), c.want);
}

TEST(ApplyPathLists, FirstFolderIsTheValue) {
  std::map<std::string, std::string> values;
  // B's blank entry is dropped, A's single folder makes no list, and the all-blank C sets nothing.
  auto lists = applyPathLists(values, {{"B", {" /b1 ", " ", "/b2"}}, {"A", {"/a"}}, {"C", {" "}}});
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"A", "/a"}, {"B", "/b1"}}));
  EXPECT_EQ(lists, (std::vector<PathExpansion>{{"B", {"/b1", "/b2"}}}));
}

TEST(ExpandPathTemplates, OnlyInsideTheLocationOnce) {
  std::map<std::string, std::string> values = {
      {"DATA", "{{appdata}}/{{stack}}/data"}, {"SAME", "/tank/apps/wiki/data/"},
      {"UP", "/tank/apps/wiki/../etc"},       {"ELSE", "/srv/media"},
      {"NOTPATH", "{{stack}}"}};
  std::vector<PathExpansion> lists = {{"MEDIA", {"{{appdata}}/m1", "/srv/m2"}}};
  // NOTPATH is left out of pathVars, so it is neither expanded nor created.
  auto dirs = expandPathTemplates(values, lists, {"DATA", "SAME", "UP", "ELSE", "MEDIA"}, "wiki",
                                  "/tank/apps/");
  std::vector<std::string> paths;
  for (const auto& d : dirs) {
    paths.push_back(d.Path);
    EXPECT_EQ(d.Uid, 1000);
    EXPECT_EQ(d.Mode, 0755u);
  }
  std::sort(paths.begin(), paths.end());
  // Values keep the raw expansion with its double slash, while the created folders are cleaned.
  EXPECT_EQ(values["DATA"], "/tank/apps//wiki/data");
  EXPECT_EQ(values["NOTPATH"], "{{stack}}");
  EXPECT_EQ(lists[0].Hosts[0], "/tank/apps//m1");
  // SAME cleans to DATA's folder and is listed once; UP, ELSE and "/srv/m2" lie outside the
  // location or contain "..".
  EXPECT_EQ(paths, (std::vector<std::string>{"/tank/apps/m1", "/tank/apps/wiki/data"}));
}

// An empty display name leaves the stack without state, so its name is the display name.
stack::Stack listed(std::string name, std::string display) {
  stack::Stack s;
  s.name = std::move(name);
  if (!display.empty()) {
    s.state = stack::State{};
    s.state->display_name = std::move(display);
  }
  return s;
}

TEST(AnotherStacksFolder, OwnersByNameAndDisplaySlug) {
  std::vector<stack::Stack> stacks = {listed("a", ""), listed("media-2", "Media Box"),
                                      listed("wiki-2", "Wiki")};
  auto dir = [](std::string p) { return std::vector<manifest::ProvisionDir>{{p, 0, 0, 0}}; };
  // The trailing slash of the location does not change the result.
  EXPECT_EQ(anotherStacksFolder(dir("/loc/a/config"), "/loc/", "new", stacks),
            "/loc/a/config is inside a's folder (/loc/a) -- give this install a folder of its own");
  // "Media Box" owns "media-box" through its display slug, though the stack's name is "media-2".
  EXPECT_EQ(anotherStacksFolder(dir("/loc/media-box/x"), "/loc", "new", stacks),
            "/loc/media-box/x is inside Media Box's folder (/loc/media-box) -- give this install "
            "a folder of its own");
  // The new stack's own name is never another's folder, whatever slugs to it.
  EXPECT_EQ(anotherStacksFolder(dir("/loc/wiki/data"), "/loc", "wiki", stacks), "");
  EXPECT_EQ(anotherStacksFolder(dir("/elsewhere/a"), "/loc", "new", stacks), "");
  // "ab" is a different first element from the stack "a".
  EXPECT_EQ(anotherStacksFolder(dir("/loc/ab"), "/loc", "new", stacks), "");
}

// Each case gives one folder set; names must be distinct within it.
TEST(Subfolders, NamesPerFolderSet) {
  struct Case {
    std::vector<std::string> folders;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {{"/a/media", "/b/media"}, {"media", "b-media"}},
      {{"/x/media", "/x/media", "/x/media"}, {"media", "x-media", "media-2"}},
      {{"/media", "/media"}, {"media", "media-2"}},
      {{"/", "/films/"}, {"folder", "films"}},
      {{"nas/share/films", "/disk/films"}, {"films", "disk-films"}},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<std::string>> lists;
    for (const auto& f : c.folders) lists.push_back(subfolderCandidates(f));
    EXPECT_EQ(uniqueSubfolders(lists), c.want) << testing::PrintToString(c.folders);
  }
}

}  // namespace
}  // namespace quorl::install
