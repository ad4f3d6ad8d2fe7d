// Volumes and bind mounts: readers and edits, comments kept around the edit.
#include "compose/mounts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "compose/mount_options.h"
#include "compose/testutil.h"

namespace quorl::compose {
namespace {

using testutil::HasLine;
using testutil::Items;
using testutil::Keys;
using testutil::TextAt;
using V = std::vector<std::string>;

// The fixture holds head, line and trailing comments; a bind mount with options; a named volume
// already declared with `driver: local`; and a service, db, with no volumes. Edits can then be
// checked to leave all of these in place.
constexpr std::string_view kDoc = R"(# media stack
services:
  web:
    image: nginx # the front
    # mounts below
    volumes:
      - /srv/site:/usr/share/nginx/html:ro # site files
      - cache:/var/cache/nginx
    # after the mounts
    ports:
      - 8080:80
  db:
    image: postgres
volumes:
  cache:
    driver: local
)";

// An empty service name picks the first service. Both the service's `volumes` list and the
// top-level declaration are created, appended at the end of their mappings.
TEST(AttachVolume, AddsBothKeysWhenMissing) {
  auto out = AttachVolume("services:\n  web:\n    image: nginx\n", "", "data", "/data", {});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out,
            "services:\n  web:\n    image: nginx\n    volumes:\n      - \"data:/data\"\nvolumes:\n"
            "  data:\n    external: true\n    name: data\n");
}

// The declared name is read back as the very string given, also for names
// that would read as a number, a bool or null if written bare.
TEST(AttachVolume, DeclaredNameStaysAString) {
  // Each of these names would not read back as a string if written bare in YAML. Decoding to JSON
  // checks that the key and the `name` value both come back as the exact string given.
  for (std::string name : {"data", "2024", "true", "null", "1e3", "0x1f", "yes"}) {
    auto out = AttachVolume("services:\n  web: {}\n", "", name, "/d", {});
    ASSERT_TRUE(out.has_value()) << name << ": " << out.error().message();
    auto doc = yaml::Parse(*out);
    ASSERT_TRUE(doc.has_value()) << *out;
    nlohmann::json j;
    ASSERT_TRUE(yaml::Decode(*doc, &j)) << *out;
    EXPECT_EQ(j["volumes"][name], (nlohmann::json{{"external", true}, {"name", name}})) << *out;
  }
}

// Options join with "," in the new entry. Existing lines are checked one by one. The new volume is
// appended after cache, whose declaration is left untouched.
TEST(AttachVolume, KeepsCommentsAndDeclarations) {
  auto out = AttachVolume(kDoc, "web", "media", "/srv/media", {"ro", "z"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  for (auto line : {"# media stack", "image: nginx # the front", "# mounts below",
                    "- /srv/site:/usr/share/nginx/html:ro # site files", "# after the mounts",
                    "- \"media:/srv/media:ro,z\"", "driver: local"}) {
    EXPECT_TRUE(HasLine(*out, line)) << line << "\n" << *out;
  }
  EXPECT_EQ(
      Items(*out, {"services", "web", "volumes"}),
      (V{"/srv/site:/usr/share/nginx/html:ro", "cache:/var/cache/nginx", "media:/srv/media:ro,z"}));
  EXPECT_EQ(Keys(*out, {"volumes"}), (V{"cache", "media"}));
  EXPECT_EQ(TextAt(*out, {"volumes", "media", "external"}), "true");
  EXPECT_EQ(TextAt(*out, {"volumes", "media", "name"}), "media");
  EXPECT_EQ(Keys(*out, {"volumes", "cache"}), (V{"driver"}));  // declared already: unchanged
}

// The first three cases use the unparsable "x: [", which shows that the argument checks come
// before parsing. An empty service name with a non-mapping first service gives its own message.
TEST(AttachVolume, Errors) {
  struct Case {
    std::string compose, service, volume, dest;
    V options;
    std::string err;
  } cases[] = {
      {"x: [", "web", "", "/d", {}, "volume name and an absolute container path are required"},
      {"x: [", "web", "v", "rel", {}, "volume name and an absolute container path are required"},
      {"x: [", "web", "v", "", {}, "volume name and an absolute container path are required"},
      {std::string(kDoc), "web", "cache", "/other", {}, "volume \"cache\" is already attached"},
      {"services:\n  web:\n    volumes: x\n",
       "web",
       "v",
       "/d",
       {},
       "service volumes is not a list"},
      {"services:\n  web: {}\nvolumes: [a]\n",
       "web",
       "v",
       "/d",
       {},
       "top-level volumes is not a mapping"},
      {"services:\n  web: {}\n", "api", "v", "/d", {}, "no service named \"api\""},
      {"services:\n  web: x\n", "", "v", "/d", {}, "first service is not a mapping"},
      {"services:\n  web: x\n", "web", "v", "/d", {}, "service \"web\" is not a mapping"},
      {"services: {}\n", "", "v", "/d", {}, "compose has no services"},
      {"- a\n", "", "v", "/d", {}, "compose is not a YAML mapping"},
      {"services:\n  web: {}\n",
       "web",
       "v",
       "/d",
       {"idmap=a:b"},
       "mount option \"idmap=a:b\" cannot hold \":\" or \",\": a short volume entry would split "
       "it"},
      {"services:\n  web: {}\n",
       "web",
       "v:x",
       "/d",
       {},
       "invalid volume name \"v:x\": use letters, digits, \"_\", \".\" and \"-\", starting "
       "with a letter or digit"},
      {"services:\n  web: {}\n",
       "web",
       "/srv",
       "/d",
       {},
       "invalid volume name \"/srv\": use letters, digits, \"_\", \".\" and \"-\", starting "
       "with a letter or digit"},
  };
  // Each case must fail with exactly the message given; ASSERT stops at the first success.
  for (const auto& c : cases) {
    auto out = AttachVolume(c.compose, c.service, c.volume, c.dest, c.options);
    ASSERT_FALSE(out.has_value()) << c.err;
    EXPECT_EQ(out.error().message(), c.err);
  }
  // A second volume at an occupied destination is not refused.
  EXPECT_TRUE(AttachVolume(kDoc, "web", "other", "/var/cache/nginx", {}).has_value());
}

// db has no `volumes` key, so a list is created for it. A bind mount declares nothing at the top
// level.
TEST(AttachBindMount, Rows) {
  auto out = AttachBindMount(kDoc, "db", "/tank/pg", "/var/lib/postgresql/data", {"Z"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(HasLine(*out, "- \"/tank/pg:/var/lib/postgresql/data:Z\"")) << *out;
  EXPECT_EQ(Keys(*out, {"volumes"}), (V{"cache"}));  // nothing declared

  struct Case {
    std::string compose, host, dest, err;
  } cases[] = {
      // The path check comes before parsing.
      {"not: [yaml", "rel/path", "/d", "both host and container paths must be absolute"},
      {std::string(kDoc), "/a", "rel", "both host and container paths must be absolute"},
      {std::string(kDoc), "", "/d", "both host and container paths must be absolute"},
      {std::string(kDoc), "/other", "/usr/share/nginx/html",
       "\"/usr/share/nginx/html\" is already mounted"},
      {std::string(kDoc), "/srv/a:b", "/d",
       "host path \"/srv/a:b\" contains \":\", which a short volume entry cannot hold"},
      {std::string(kDoc), "/srv/a", "/d:ro",
       "container path \"/d:ro\" contains \":\", which a short volume entry cannot hold"},
  };
  // Every case targets web with no options. kDoc's web already mounts /srv/site at
  // /usr/share/nginx/html, which gives the "already mounted" case.
  for (const auto& c : cases) {
    auto r = AttachBindMount(c.compose, "web", c.host, c.dest, {});
    ASSERT_FALSE(r.has_value()) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(RemoveMount, Rows) {
  constexpr std::string_view twice = R"(services:
  web:
    volumes:
      - a:/data
      - type: bind
        source: /x
        target: /data
      - /b:/data:ro
      - /keep:/keep # stays
)";
  // The fixture mixes two short entries and a long-form mapping, all at /data. Both short ones go;
  // the mapping and /keep stay, leaving two items in order.
  auto out = RemoveMount(twice, "web", "/data");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  auto vols = testutil::At(*out, {"services", "web", "volumes"});
  ASSERT_TRUE(vols);
  ASSERT_EQ(vols->content.size(), 2u);  // the long form stays
  EXPECT_TRUE(vols->content[0]->IsMapping());
  EXPECT_TRUE(HasLine(*out, "- /keep:/keep # stays")) << *out;

  // Removing the only entry keeps the key as an empty flow list.
  auto last = RemoveMount("services:\n  web:\n    volumes:\n      - a:/data\n", "", "/data");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, "services:\n  web:\n    volumes: []\n");

  // With no `volumes` key the output equals the input, comment included.
  auto none = RemoveMount("services:\n  web:\n    image: x # c\n", "web", "/data");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "services:\n  web:\n    image: x # c\n");

  // Unmounting a volume leaves its top-level declaration in place.
  auto volumeStays = RemoveMount(kDoc, "web", "/var/cache/nginx");
  ASSERT_TRUE(volumeStays.has_value());
  EXPECT_EQ(Keys(*volumeStays, {"volumes"}), (V{"cache"}));
}

TEST(ExpandFolderMountsNamed, Rows) {
  // The first host ends in "/" to show the trailing slash being trimmed before ":" is appended.
  std::vector<FolderMount> two = {{"/tank/a/", "a"}, {"/tank/b", "b"}};
  struct Case {
    std::string entry;
    bool readOnly;
    V want;
  } cases[] = {
      {"${MEDIA}:/media/:rw", false, {"/tank/a:/media/a:rw", "/tank/b:/media/b:rw"}},
      {"${MEDIA}:/media", true, {"/tank/a:/media/a:ro", "/tank/b:/media/b:ro"}},
      {"${MEDIA}:/media:ro", true, {"/tank/a:/media/a:ro", "/tank/b:/media/b:ro"}},
      // As a list: rw is replaced, never "rw,ro" (podman refuses that).
      {"${MEDIA}:/media:rw", true, {"/tank/a:/media/a:ro", "/tank/b:/media/b:ro"}},
      {"${MEDIA}:/media:z,rw", true, {"/tank/a:/media/a:z,ro", "/tank/b:/media/b:z,ro"}},
      // "ro" inside another option is not "ro".
      {"${MEDIA}:/media:nosuid,rprivate",
       true,
       {"/tank/a:/media/a:nosuid,rprivate,ro", "/tank/b:/media/b:nosuid,rprivate,ro"}},
      {"${MEDIA}/sub:/media", false, {"/tank/a:/media/a", "/tank/b:/media/b"}},
  };
  // The expanded entry sits between two commented entries and is preceded by a head comment. The
  // test checks that order and all comments survive the replacement.
  for (const auto& c : cases) {
    std::string text =
        "services:\n  web:\n    volumes:\n      - /first:/first # first\n      # the folders\n"
        "      - \"" +
        c.entry + "\"\n      - /last:/last # last\n    image: x # after\n";
    auto out = ExpandFolderMountsNamed(text, "MEDIA", two, c.readOnly);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    V want = {"/first:/first"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    want.push_back("/last:/last");
    EXPECT_EQ(Items(*out, {"services", "web", "volumes"}), want) << c.entry;
    for (auto line :
         {"- /first:/first # first", "# the folders", "- /last:/last # last", "image: x # after"}) {
      EXPECT_TRUE(HasLine(*out, line)) << line << "\n" << *out;
    }
  }
}

// With no services the input returns byte for byte, odd spacing too.
TEST(ExpandFolderMountsNamed, UnchangedAndRefused) {
  constexpr std::string_view noServices = "# only a comment\nname: x   # odd spacing\n";
  auto same = ExpandFolderMountsNamed(noServices, "MEDIA", {{"/a", "a"}}, false);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, noServices);
  // An empty folder list returns before parsing, so kDoc comes back unchanged even with readOnly
  // set.
  auto empty = ExpandFolderMountsNamed(kDoc, "MEDIA", {}, true);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, kDoc);

  const std::string text = "services:\n  web:\n    volumes: [\"${M}:/m\"]\n";
  // Each sub fails checkSubfolder: empty, a dot name, or one holding "/" or ":".
  for (std::string sub : {"", ".", "..", "a/b", "../x", "a:b", "/"}) {
    auto out = ExpandFolderMountsNamed(text, "M", {{"/tank/a", sub}}, false);
    EXPECT_FALSE(out.has_value()) << "sub " << sub;
  }
  // A host with ":" passes the subfolder check and is caught by mountEntry's host-path check.
  auto colon = ExpandFolderMountsNamed(text, "M", {{"/tank/a:b", "a"}}, false);
  ASSERT_FALSE(colon.has_value());
  EXPECT_EQ(colon.error().message(),
            "host path \"/tank/a:b\" contains \":\", which a short volume entry cannot hold");
}

TEST(MountReaders, Rows) {
  Env env = {{"CONF", "/srv/conf"}};
  constexpr std::string_view text = R"(services:
  web:
    volumes:
      - data:/data
      - ${CONF}:/config
      - other:/other:ro, z
      - "/end:/end:"
      - onlyonefield
      - type: volume
        source: data
        target: /x
  alias: &a
    volumes: ["/a:/b:ro:z", "data:/d"]
  again: *a
volumes:
  data: {}
)";
  auto mounts = Mounts(text, env);
  // Eight mounts: four from web (onlyonefield and the long form are skipped), two from alias, and
  // two from again, which resolves to alias's list.
  ASSERT_EQ(mounts.size(), 8u);
  EXPECT_EQ(mounts[0], (Mount{"data", "/data", false, {}, "volume", "web"}));
  EXPECT_EQ(mounts[1], (Mount{"/srv/conf", "/config", false, {}, "bind", "web"}));
  // "other" is not declared, so it is a bind. "ro, z" is trimmed into two options.
  EXPECT_EQ(mounts[2], (Mount{"other", "/other", true, {"ro", "z"}, "bind", "web"}));
  // The trailing ":" leaves an empty options field, which yields no options.
  EXPECT_EQ(mounts[3], (Mount{"/end", "/end", false, {}, "bind", "web"}));
  // "ro:z" is one option and not "ro", so ReadOnly stays false.
  EXPECT_EQ(mounts[4], (Mount{"/a", "/b", false, {"ro:z"}, "bind", "alias"}));
  EXPECT_EQ(mounts[7].Service, "again");
  // Keys are sorted, and "options" is absent for an empty list.
  EXPECT_EQ(nlohmann::json(mounts[0]).dump(),
            R"({"dest":"/data","kind":"volume","readOnly":false,"service":"web","source":"data"})");
  EXPECT_EQ(
      nlohmann::json(mounts[2]).dump(),
      R"({"dest":"/other","kind":"bind","options":["ro","z"],"readOnly":true,"service":"web","source":"other"})");

  auto binds = BindMounts(text, env);
  // Three binds: /srv/conf after expansion, /end, and /a from alias. data and other are not
  // absolute, and again is an alias node in raw form.
  ASSERT_EQ(binds.size(), 3u);  // the alias service is skipped
  EXPECT_EQ(binds[0], (BindMount{"/srv/conf", "/config", ""}));
  EXPECT_EQ(binds[1], (BindMount{"/end", "/end", ""}));
  EXPECT_EQ(binds[2], (BindMount{"/a", "/b", "ro:z"}));

  // Each reader answers empty or "" on bad input instead of failing.
  EXPECT_EQ(NamedVolumes(text), (V{"data"}));
  EXPECT_EQ(MountTargetOf(text, "CONF"), "/config");
  EXPECT_EQ(MountTargetOf(text, "NOPE"), "");
  EXPECT_TRUE(Mounts("not: [yaml", env).empty());
  EXPECT_TRUE(BindMounts("", env).empty());
  EXPECT_TRUE(NamedVolumes("volumes: [a]").empty());
  EXPECT_EQ(MountTargetOf("[", "X"), "");
}

TEST(SetMountOptions, Rows) {
  constexpr std::string_view text = R"(services:
  web:
    volumes:
      - /srv/a:/data:ro # old comment
      - type: bind
        source: /srv/b
        target: /long
      - /srv/c:/c
)";
  // Cases: an empty list drops the options field; a long-form target is not found; an empty
  // service name yields a message starting with a blank; and an option holding "," is refused.
  struct Case {
    std::string service, dest;
    V options;
    std::string wantEntry, err;
  } cases[] = {
      {"web", "/data", {}, "/srv/a:/data", ""},
      {"", "/data", {"ro", "z"}, "/srv/a:/data:ro,z", ""},
      {"web", "/c", {"U"}, "/srv/c:/c:U", ""},
      {"web", "/long", {}, "", "web has nothing mounted at /long"},
      {"", "/none", {}, "", " has nothing mounted at /none"},
      {"api", "/data", {}, "", "no service named \"api\""},
      {"web",
       "/data",
       {"a,b"},
       "",
       "mount option \"a,b\" cannot hold \":\" or \",\": a short volume entry would split it"},
  };
  for (const auto& c : cases) {
    auto out = SetMountOptions(text, c.service, c.dest, c.options);
    if (!c.err.empty()) {
      ASSERT_FALSE(out.has_value()) << c.err;
      EXPECT_EQ(out.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_TRUE(HasLine(*out, "- \"" + c.wantEntry + "\"")) << *out;
    // For /data the rewritten node must have lost the old line comment.
    EXPECT_FALSE(HasLine(*out, "# old comment") && c.dest == "/data") << *out;
  }
}

}  // namespace
}  // namespace quorl::compose
