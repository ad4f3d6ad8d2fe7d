// Reference drops and the top-level key removal.
#include "compose/drops.h"

#include <gtest/gtest.h>

#include "compose/testutil.h"
#include "yaml/parser.h"

namespace quorl::compose {
namespace {

using testutil::HasLine;
using testutil::Items;
using testutil::Keys;
using V = std::vector<std::string>;

// The fixture mixes entries that must go with ones that must stay. It has fallback forms
// (${MEDIA:-...}, ${TOKEN:-x}), a long-syntax volume, a partial reference (prefix-${TOKEN}),
// another name (TOKEN2), a blank-padded value, and comments the writer must keep.
constexpr std::string_view kDoc = R"(# header
services:
  app:
    image: app # the app
    volumes:
      - ${MEDIA}:/media
      - ${MEDIA:-/srv/media}:/media2
      - /data:/data # keep
      - type: bind
        source: ${MEDIA}
        target: /long
    ports:
      - ${PORT}:80
      - 8080:80
    environment:
      - TOKEN=${TOKEN}
      - URL=prefix-${TOKEN}
      - PLAIN
      - OTHER=$TOKEN2
  side:
    ports: ["${PORT}:81"]
    environment:
      TOKEN: $TOKEN
      KEEP: ${TOKEN:-x}
      SPACED: "  ${TOKEN}  "
)";

TEST(Drops, Volumes) {
  // Of the four volumes only "${MEDIA}:/media" goes. The long-syntax mapping stays as the third
  // item even though its source is ${MEDIA}, because it is not a scalar.
  auto out = DropVolumesReferencing(kDoc, {"MEDIA"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  auto vols = testutil::At(*out, {"services", "app", "volumes"});
  ASSERT_TRUE(vols);
  ASSERT_EQ(vols->content.size(), 3u);
  EXPECT_EQ(yaml::Text(vols->content[0]), "${MEDIA:-/srv/media}:/media2");
  EXPECT_TRUE(vols->content[2]->IsMapping());  // the long syntax stays
  EXPECT_TRUE(HasLine(*out, "- /data:/data # keep")) << *out;
  EXPECT_TRUE(HasLine(*out, "# header"));
}

TEST(Drops, Ports) {
  // In side the only flow item refers to PORT, so the list survives empty and is written as
  // "ports: []".
  auto out = DropPortsReferencing(kDoc, {"PORT"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(Items(*out, {"services", "app", "ports"}), (V{"8080:80"}));
  auto side = testutil::At(*out, {"services", "side", "ports"});
  ASSERT_TRUE(side && side->IsSequence());
  EXPECT_TRUE(side->content.empty());
  EXPECT_TRUE(HasLine(*out, "ports: []")) << *out;
}

TEST(Drops, Environment) {
  // In app only TOKEN=${TOKEN} is removed, since $TOKEN2 names another variable. In side, TOKEN
  // and the padded SPACED go, and KEEP stays because it has a default.
  auto out = DropEnvReferencing(kDoc, {"TOKEN"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(Items(*out, {"services", "app", "environment"}),
            (V{"URL=prefix-${TOKEN}", "PLAIN", "OTHER=$TOKEN2"}));
  EXPECT_EQ(Keys(*out, {"services", "side", "environment"}), (V{"KEEP"}));
}

TEST(Drops, EmptyListAndUnreadable) {
  // Empty vars return the exact bytes, and a document without services keeps even its spacing. A
  // sequence root and broken YAML are errors.
  EXPECT_EQ(*DropVolumesReferencing(kDoc, {}), kDoc);
  EXPECT_EQ(*DropPortsReferencing(kDoc, {}), kDoc);
  EXPECT_EQ(*DropEnvReferencing(kDoc, {}), kDoc);
  EXPECT_EQ(*DropPortsReferencing("name: x  # c\n", {"P"}), "name: x  # c\n");
  EXPECT_EQ(DropEnvReferencing("- a\n", {"P"}).error().message(), "compose is not a YAML mapping");
  EXPECT_TRUE(
      DropVolumesReferencing("a: [", {"P"}).error().message().starts_with("parse compose: "));
}

TEST(Drops, SharedAnchorsSurvive) {
  // Services a and b share one anchored mapping. The edit must give both of them the change and
  // leave a text that still parses.
  constexpr std::string_view text = R"(services:
  a: &a
    image: x
    ports: ["${PORT}:80", "81:81"]
  b: *a
  c:
    image: y
    ports: ["82:82"]
)";
  auto out = DropPortsReferencing(text, {"PORT"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_TRUE(yaml::Parse(*out).has_value()) << *out;
  EXPECT_EQ(Items(*out, {"services", "a", "ports"}), (V{"81:81"}));
  EXPECT_EQ(Items(*out, {"services", "b", "ports"}), (V{"81:81"}));
  EXPECT_EQ(Items(*out, {"services", "c", "ports"}), (V{"82:82"}));
}

TEST(DropTopLevelKey, Rows) {
  constexpr std::string_view text = "name: x\nservices:\n  a:\n    image: y  # odd\n";
  // A missing key, an unreadable text and the empty text all come back unchanged.
  EXPECT_EQ(DropTopLevelKey(text, "name"), "services:\n  a:\n    image: y  # odd\n");
  EXPECT_EQ(DropTopLevelKey(text, "version"), text);
  EXPECT_EQ(DropTopLevelKey("not: [yaml", "name"), "not: [yaml");
  EXPECT_EQ(DropTopLevelKey("", "name"), "");

  // The dropped key defined an anchor others use: they keep a copy.
  constexpr std::string_view anchored = R"(x-base: &base
  image: nginx
services:
  web:
    <<: *base
)";
  // Dropping x-base, whose anchor web merges, must leave web with its image and leave services as
  // the only top-level key.
  std::string out = DropTopLevelKey(anchored, "x-base");
  ASSERT_TRUE(yaml::Parse(out).has_value()) << out;
  EXPECT_EQ(testutil::TextAt(out, {"services", "web", "image"}), "nginx");
  EXPECT_EQ(Keys(out, {}), (V{"services"}));
}

}  // namespace
}  // namespace quorl::compose
