// Image edits of compose documents.
#include "compose/images.h"

#include <gtest/gtest.h>

#include "compose/testutil.h"

namespace quorl::compose {
namespace {

using testutil::HasLine;
using testutil::TextAt;

// The fixture's services cover the image cases separately. web has an anchor and a quoted image
// pinned by digest, followed by a comment. copy is an alias of web. varrepo has a variable
// registry, vartag has a variable tag with a default, and noimage has only a build key.
constexpr std::string_view kDoc = R"(services:
  web: &web
    image: "app:1.0@sha256:old" # pinned
  api:
    image: app:2
  other:
    image: other/app:1
  varrepo:
    image: ${REG}/app:1
  vartag:
    image: app:${TAG:-1}
  copy: *web
  noimage:
    build: .
)";

TEST(ServiceImageList, Rows) {
  // The rows follow document order. copy (an alias) and noimage (no image) are absent, which
  // leaves five rows.
  auto list = ServiceImageList(kDoc);
  ASSERT_TRUE(list.has_value());
  std::vector<ServiceImage> want = {{"web", "app:1.0@sha256:old"},
                                    {"api", "app:2"},
                                    {"other", "other/app:1"},
                                    {"varrepo", "${REG}/app:1"},
                                    {"vartag", "app:${TAG:-1}"}};
  EXPECT_EQ(*list, want);  // "copy" is an alias of web: not listed
  EXPECT_EQ(ServiceImages(kDoc)->size(), 5u);
  // Empty text and a top-level sequence both give an empty list rather than an error; only the
  // unparseable "a: [" fails.
  EXPECT_TRUE(ServiceImageList("")->empty());
  EXPECT_TRUE(ServiceImageList("- a\n")->empty());
  EXPECT_FALSE(ServiceImageList("a: [").has_value());
}

TEST(SetServiceTag, Rows) {
  // Retagging web drops its "@sha256:old" digest, so "app:1.0@sha256:old" becomes "app:2.0".
  auto out = SetServiceTag(kDoc, "web", "2.0");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(TextAt(*out, {"services", "web", "image"}), "app:2.0");  // digest dropped
  // The quotes and the comment's spacing stay as the author wrote them.
  EXPECT_TRUE(HasLine(*out, "image: \"app:2.0\" # pinned")) << *out;
  // The alias service copy still reads the old image after web is retagged, so the edit does not
  // reach it through the alias.
  EXPECT_EQ(TextAt(*out, {"services", "copy", "image"}), "app:1.0@sha256:old");

  auto var = SetServiceTag(kDoc, "vartag", "9");
  ASSERT_TRUE(var.has_value());
  // A variable tag makes the call succeed and return the text unchanged, byte for byte.
  EXPECT_EQ(*var, kDoc);  // a variable tag is left alone, and counts as found

  // A service without an image and a service that does not exist give the same refusal.
  EXPECT_EQ(SetServiceTag(kDoc, "noimage", "1").error().message(),
            "no service \"noimage\" with an image");
  EXPECT_EQ(SetServiceTag(kDoc, "ghost", "1").error().message(),
            "no service \"ghost\" with an image");
  // A document with no services key gets a refusal of its own rather than the per-service message.
  EXPECT_EQ(SetServiceTag("name: x\n", "a", "1").error().message(), "compose has no services");
  // A tag that would change what the reference names is refused.
  for (std::string bad : {"", "1/x", "1@sha256:abc", "a b", ":1", "-x"}) {
    // Each refused tag (empty, containing "/", a digest, a space, a leading ":" or a leading "-")
    // is quoted back in the message.
    auto r = SetServiceTag(kDoc, "api", bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "invalid image tag \"" + bad + "\"");
  }
  // A ${VAR:-default} reference is accepted as a tag and replaces the plain tag "2".
  EXPECT_EQ(TextAt(*SetServiceTag(kDoc, "api", "${APP_TAG:-2}"), {"services", "api", "image"}),
            "app:${APP_TAG:-2}");
  // SetRepoTag checks the tag too, so "x/y" is refused there as well.
  EXPECT_FALSE(SetRepoTag(kDoc, "app", "x/y").has_value());
}

// The image line of the first service before and after a tag edit; the
// other lines stay byte for byte.
TEST(SetServiceTag, ImageLines) {
  // In each case, "after" is web's expected image line, and a non-empty err means a refusal with
  // exactly that message.
  struct Case {
    std::string before, after, err;
  } cases[] = {
      {"nginx:1.25", "nginx:9.9.9", ""},
      {"nginx", "nginx:9.9.9", ""},
      {"host:5000/app", "host:5000/app:9.9.9", ""},
      {"host:5000/app:1.2@sha256:abc", "host:5000/app:9.9.9", ""},
      {"app@sha256:abc", "app:9.9.9", ""},
      {"'nginx:1.25'   # keep me", "'nginx:9.9.9'  # keep me", ""},
      {"\"nginx:1.25\"", "\"nginx:9.9.9\"", ""},
      {"nginx:1.25.10.2 # long", "nginx:9.9.9 # long", ""},
      // A tag in a variable's default is changed inside the braces.
      {"${IMAGE-docker.io/netbox:latest}", "${IMAGE-docker.io/netbox:9.9.9}", ""},
      {"${IMAGE:-nginx:1.25@sha256:abc}", "${IMAGE:-nginx:9.9.9}", ""},
      {"${IMAGE:-host:5000/app}", "${IMAGE:-host:5000/app:9.9.9}", ""},
      {"${REG:-docker.io}/app:1", "${REG:-docker.io}/app:9.9.9", ""},
      // A tag written as a variable belongs to the environment file.
      {"app:${TAG:-1}", "app:${TAG:-1}", ""},
      // So does the whole image when it is one variable without default.
      {"${APP_IMAGE}", "",
       "service \"web\": the image is the variable APP_IMAGE; set its tag in the environment file"},
      {"$APP_IMAGE", "",
       "service \"web\": the image is the variable APP_IMAGE; set its tag in the environment file"},
      {"${APP_IMAGE:?set it}", "",
       "service \"web\": the image is the variable APP_IMAGE; set its tag in the environment file"},
  };
  // In the comment rows, the gap before "#" shrinks from three spaces to two when the image grows
  // by one character ('nginx:1.25' to 'nginx:9.9.9'). The gap stays a single space when the image
  // gets shorter.
  for (const auto& c : cases) {
    // The second service db lets the whole-string comparison prove that lines outside web's image
    // stay byte for byte.
    std::string doc = "services:\n  web:\n    image: " + c.before + "\n  db:\n    image: pg\n";
    auto out = SetServiceTag(doc, "web", "9.9.9");
    if (!c.err.empty()) {
      ASSERT_FALSE(out.has_value()) << c.before;
      EXPECT_EQ(out.error().message(), c.err);
      // With an empty service name SetImageTag retags every service and must fail with the same
      // message as the direct call.
      EXPECT_TRUE(SetImageTag(doc, "", "9.9.9").error().message() == c.err) << c.before;
      continue;
    }
    ASSERT_TRUE(out.has_value()) << c.before << ": " << out.error().message();
    EXPECT_EQ(*out, "services:\n  web:\n    image: " + c.after + "\n  db:\n    image: pg\n");
  }
}

TEST(SetServiceImage, AliasServiceIsFoundAndQuotesKept) {
  // Setting the image of the alias service copy changes copy alone; web keeps its pinned image.
  auto out = SetServiceImage(kDoc, "copy", "busybox:1");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(TextAt(*out, {"services", "copy", "image"}), "busybox:1");
  EXPECT_EQ(TextAt(*out, {"services", "web", "image"}), "app:1.0@sha256:old");

  auto quoted = SetServiceImage("services:\n  a:\n    image: \"x:1\"\n", "a", "x:2");
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(*quoted, "services:\n  a:\n    image: \"x:2\"\n");
  // Quotes stay where YAML needs them.
  auto needs = SetServiceImage("services:\n  a:\n    image: x\n", "a", "12:30");
  ASSERT_TRUE(needs.has_value());
  EXPECT_FALSE(HasLine(*needs, "image: 12:30")) << *needs;
  EXPECT_EQ(TextAt(*needs, {"services", "a", "image"}), "12:30");
}

TEST(SetRepoTag, Rows) {
  // Repository "app" matches web, api and copy. It does not match other/app or ${REG}/app, and
  // vartag's variable tag is left alone.
  auto out = SetRepoTag(kDoc, "app", "3");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(TextAt(*out, {"services", "web", "image"}), "app:3");
  EXPECT_EQ(TextAt(*out, {"services", "api", "image"}), "app:3");
  // copy now holds its own value instead of the alias, so it gets the new tag while staying
  // separate from web.
  EXPECT_EQ(TextAt(*out, {"services", "copy", "image"}), "app:3");  // its own copy
  EXPECT_EQ(TextAt(*out, {"services", "other", "image"}), "other/app:1");
  EXPECT_EQ(TextAt(*out, {"services", "varrepo", "image"}), "${REG}/app:1");
  EXPECT_EQ(TextAt(*out, {"services", "vartag", "image"}), "app:${TAG:-1}");
  // An empty tag returns the input unchanged, even input that does not parse.
  EXPECT_EQ(*SetRepoTag(kDoc, "app", ""), kDoc);
  EXPECT_EQ(*SetRepoTag("not: [yaml", "app", ""), "not: [yaml");

  // With no service named, every image is retagged, including other/app and the one with a
  // variable registry.
  auto all = SetImageTag(kDoc, "", "4");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(TextAt(*all, {"services", "other", "image"}), "other/app:4");
  EXPECT_EQ(TextAt(*all, {"services", "varrepo", "image"}), "${REG}/app:4");
  auto one = SetImageTag(kDoc, "api", "5");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(TextAt(*one, {"services", "api", "image"}), "app:5");
  EXPECT_EQ(TextAt(*one, {"services", "other", "image"}), "other/app:1");
}

TEST(PinImageDigests, Rows) {
  constexpr std::string_view text =
      "services:\n  a:\n    image: app:1.2\n  b:\n    image: app:1.2@sha256:old\n";
  std::vector<std::string> asked;
  // Both look-ups are for "app:1.2": b's old digest is stripped before asking, and both images end
  // pinned to the new digest.
  auto out = PinImageDigests(text, [&](std::string_view ref) -> Result<std::string> {
    asked.emplace_back(ref);
    return std::string("sha256:new");
  });
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(asked, (std::vector<std::string>{"app:1.2", "app:1.2"}));
  EXPECT_EQ(TextAt(*out, {"services", "a", "image"}), "app:1.2@sha256:new");
  EXPECT_EQ(TextAt(*out, {"services", "b", "image"}), "app:1.2@sha256:new");

  int calls = 0;
  // The second look-up fails, and its message comes back unchanged as the result's error.
  auto failed = PinImageDigests(text, [&](std::string_view) -> Result<std::string> {
    if (++calls == 2) return Fail("registry unreachable");
    return std::string("sha256:x");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "registry unreachable");
}

}  // namespace
}  // namespace quorl::compose
