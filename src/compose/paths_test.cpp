// Absolute paths for an adopted project.
#include "compose/paths.h"

#include <gtest/gtest.h>

#include "compose/testutil.h"

namespace quorl::compose {
namespace {

using testutil::HasLine;
using testutil::Items;
using testutil::TextAt;
using V = std::vector<std::string>;

// Covers every volume form. The relative ones are joined and cleaned, while named, absolute, home,
// variable and colon-less entries stay. It also covers a long-form source, a scalar env_file, and
// a list env_file mixing scalars with a `path` mapping.
TEST(AbsolutePaths, Rows) {
  constexpr std::string_view text = R"(services:
  app:
    volumes:
      - ./data:/data # relative
      - ../shared:/s:ro
      - .:/app
      - data:/var/lib/x
      - /abs:/abs
      - ~/x:/x
      - ${DIR}/y:/y
      - bare
      - type: bind
        source: ./conf
        target: /conf
    env_file: .env
  lists:
    env_file:
      - a.env
      - /etc/b.env
      - path: ./c.env
        required: false
)";
  auto out = AbsolutePaths(text, "/srv/proj");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  auto vols = Items(*out, {"services", "app", "volumes"});
  // Nine entries: the first eight are short-form strings compared as text, and the ninth is the
  // long-form mapping, checked through its `source` key.
  ASSERT_EQ(vols.size(), 9u);
  EXPECT_EQ(V(vols.begin(), vols.begin() + 8),
            (V{"/srv/proj/data:/data", "/srv/shared:/s:ro", "/srv/proj:/app", "data:/var/lib/x",
               "/abs:/abs", "~/x:/x", "${DIR}/y:/y", "bare"}));
  EXPECT_EQ(TextAt(*out, {"services", "app", "volumes", "8", "source"}), "/srv/proj/conf");
  EXPECT_EQ(TextAt(*out, {"services", "app", "env_file"}), "/srv/proj/.env");
  EXPECT_EQ(TextAt(*out, {"services", "lists", "env_file", "0"}), "/srv/proj/a.env");
  EXPECT_EQ(TextAt(*out, {"services", "lists", "env_file", "1"}), "/etc/b.env");
  EXPECT_EQ(TextAt(*out, {"services", "lists", "env_file", "2", "path"}), "/srv/proj/c.env");
  // The comment after the rewritten volume must survive on the same line.
  EXPECT_TRUE(HasLine(*out, "- /srv/proj/data:/data # relative")) << *out;
}

// A mapping without `services` comes back unchanged. An empty text fails with the parse check's
// own message.
TEST(AbsolutePaths, DocumentWithoutServices) {
  auto out = AbsolutePaths("name: x\n", "/srv");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "name: x\n");
  EXPECT_EQ(AbsolutePaths("", "/srv").error().message(), "compose is not a YAML mapping");
}

// `b` aliases `a`, which has a relative volume, so both read back rewritten. `c` and `d` need no
// rewrite, so `d` must still be written as the alias `*c`.
TEST(AbsolutePaths, SharedAnchorStaysWithServicesThatNeedNoRewrite) {
  constexpr std::string_view text = R"(services:
  a: &a
    image: x
    volumes: [./d:/d]
  b: *a
  c: &c
    image: y
  d: *c
)";
  auto out = AbsolutePaths(text, "/p");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(Items(*out, {"services", "a", "volumes"}), (V{"/p/d:/d"}));
  EXPECT_EQ(Items(*out, {"services", "b", "volumes"}), (V{"/p/d:/d"}));
  EXPECT_TRUE(HasLine(*out, "d: *c")) << *out;  // untouched services stay shared
}

}  // namespace
}  // namespace quorl::compose
