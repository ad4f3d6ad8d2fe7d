// Folder sets: the JSON forms and the rules of a save.
#include "storage/folder_sets.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorl::storage {
namespace {

using nlohmann::json;

// The cases cover the current form with an unknown key, the older label and backings form, current
// keys winning over older ones, fallback when the current ones are empty, nulls, and keys in other
// letter cases.
TEST(FolderSetJson, CurrentAndOlderForms) {
  struct Case {
    std::string text;
    FolderSet want;
  } cases[] = {
      {R"({"id":"m","name":"Movies","folders":["/a","/b"],"match":"MOVIE","x":1})",
       {"m", "Movies", {"/a", "/b"}, "MOVIE"}},
      {R"({"label":"Music","backings":[{"host":"/m"},{"host":""},{"other":1},{"host":"/n"}]})",
       {"", "Music", {"/m", "/n"}, ""}},
      {R"({"name":"TV","label":"old","folders":["/tv"],"backings":[{"host":"/x"}]})",
       {"", "TV", {"/tv"}, ""}},
      {R"({"name":"","label":"L","folders":[],"backings":[{"host":"/x"}]})", {"", "L", {"/x"}, ""}},
      {R"({"name":null,"folders":null})", {"", "", {}, ""}},
      {R"({"ID":"x","Name":"N","FOLDERS":["/f"],"Match":"M"})", {"x", "N", {"/f"}, "M"}},
  };
  for (const auto& c : cases) {
    auto got = FolderSetFromJson(json::parse(c.text));
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // An array and a string are not objects, "folders" as a string cannot become a list, and a
  // number in backings is not an object; each fails as kInvalid.
  for (const char* bad : {"[]", "\"x\"", R"({"folders":"x"})", R"({"backings":[1]})"}) {
    auto got = FolderSetFromJson(json::parse(bad));
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalid));
  }
  // nlohmann::json keeps its keys sorted, so the dump is alphabetical whatever order encode used;
  // the empty match is left out.
  json out = FolderSet{"tv", "TV", {"/tv"}, ""};
  EXPECT_EQ(out.dump(), R"({"folders":["/tv"],"id":"tv","name":"TV"})");
  // ordered_json keeps insertion order, and an empty folders list still appears as [].
  nlohmann::ordered_json ordered = FolderSet{"tv", "TV", {}, "TV"};
  EXPECT_EQ(ordered.dump(), R"({"id":"tv","name":"TV","folders":[],"match":"TV"})");
}

TEST(FolderSets, PresetsInOrder) {
  std::string names;
  // Each pair is followed by a space, which the expected text includes.
  for (const auto& p : FolderSetPresets()) names += p.name + "=" + p.match + " ";
  EXPECT_EQ(names,
            "Audiobooks=AUDIOBOOK Downloads=DOWNLOAD Ebooks=EBOOK|BOOK Movies=MOVIE|FILM "
            "Music=MUSIC Photos=PHOTO|PICTURE TV=TV|SHOW|SERIES ");
}

TEST(FolderSets, SaveNormalises) {
  struct Case {
    std::string name;
    std::vector<FolderSet> sent;
    std::vector<FolderSet> want;
  } cases[] = {
      {"id from the name", {{"", " TV Shows ", {}, ""}}, {{"tv-shows", "TV Shows", {}, ""}}},
      {"a name without letters or digits and no id is dropped",
       {{"", "!!!", {"/x"}, ""}, {"", "  ", {"/y"}, ""}},
       {}},
      {"a sent id is kept, twice even",
       {{"same", "A", {}, ""}, {"same", "B", {}, ""}},
       {{"same", "A", {}, ""}, {"same", "B", {}, ""}}},
      {"folders trimmed, empty and repeated ones dropped",
       {{"m", "M", {"/m", " /m ", "", "/n", "rel/ative", "{{appdata}}/x"}, ""}},
       {{"m", "M", {"/m", "/n", "rel/ative", "{{appdata}}/x"}, ""}}},
      {"match words", {{"m", "M", {}, "movie, film\t,Clip"}}, {{"m", "M", {}, "MOVIE|FILM|CLIP"}}},
  };
  for (const auto& c : cases) {
    // Every case runs with the plugin on and no stored sets, so match words come only from what is
    // sent.
    auto got = SaveFolderSets(c.sent, {}, true, "/q");
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(FolderSets, SaveRefusals) {
  // The names differ only in letter case once trimmed; the message names the second set, " movies"
  // trimmed to "movies".
  auto clash = SaveFolderSets({{"", "Movies", {}, ""}, {"", " movies", {}, ""}}, {}, true, "/q");
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().Is(ErrorKind::kConflict));
  EXPECT_EQ(clash.error().message(),
            "two folder sets are named movies -- give one a different name or merge their "
            "folders");
  struct Case {
    std::string folder, want;
  } cases[] = {
      {"/etc/media",
       "not a folder for a folder set: /etc/media lies inside the system folder "
       "/etc. Pick a folder of its own, like /data/media"},
      {" /usr/local/ ",
       "not a folder for a folder set: /usr/local is a system folder. Pick a "
       "folder of its own, like /data/media"},
      {"/q",
       "not a folder for a folder set: /q holds quorl's own folder (/q/data). Pick a "
       "folder of its own, like /data/media"},
  };
  for (const auto& c : cases) {
    // "/ok" comes first and passes, so the refusal comes from the second folder; with the data
    // root /q/data, "/q" is a parent of it, and " /usr/local/ " is trimmed and cleaned before the
    // check.
    auto got = SaveFolderSets({{"m", "M", {"/ok", c.folder}, ""}}, {}, true, "/q/data");
    ASSERT_FALSE(got) << c.folder;
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalid));
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// While the plugin is off, sets shown without words and sent back unchanged keep their stored
// words, and new words sent replace them, normalised.
TEST(FolderSets, WithThePluginOffStoredMatchWordsStay) {
  std::vector<FolderSet> stored = {{"m", "Movies", {"/m"}, "MOVIE|FILM"},
                                   {"t", "TV", {"/t"}, "TV"}};
  auto shown = WithoutMatch(stored);
  EXPECT_EQ(shown[0].match, "");
  // Sent back without match words (as shown), and one with new words.
  shown[1].match = "series";
  auto off = SaveFolderSets(shown, stored, false, "/q");
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)[0].match, "MOVIE|FILM");
  EXPECT_EQ((*off)[1].match, "SERIES");
  // With the plugin on, stored words are ignored, so a set sent without words is saved without
  // any.
  auto on = SaveFolderSets(WithoutMatch(stored), stored, true, "/q");
  ASSERT_TRUE(on);
  EXPECT_EQ((*on)[0].match, "") << "with the plugin on, no words means none";
}

}  // namespace
}  // namespace quorl::storage
