// Writing a parsed document after an edit: the text of everything the edit
// left alone stays byte for byte, and what it wrote follows the file's own
// layout.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "yaml/emitter.h"
#include "yaml/node.h"
#include "yaml/parser.h"

namespace quorl::yaml {
namespace {

// One scenario: text is parsed, edit runs on the first document's top node, and the encoded result
// must equal want byte for byte and parse again.
struct Case {
  std::string name;
  std::string text;
  // Changes the tree in place; an ASSERT inside it returns only from the lambda, so the loop still
  // encodes and compares.
  std::function<void(const NodePtr& top)> edit;
  std::string want;
};

// Shorthand for MapGet, chained by the cases to walk down keys, as in at(at(top, "services"),
// "web").
NodePtr at(const NodePtr& n, std::string_view key) { return MapGet(n, key); }

// Builds a sequence of the given style with one Scalar per text, in order; seqOf({"x", "0755"})
// gives two items.
NodePtr seqOf(std::initializer_list<const char*> items, Style style = Style::kPlain) {
  NodePtr s = NewSequence(style);
  for (const char* i : items) s->content.push_back(Scalar(i));
  return s;
}

TEST(Patch, EditsChangeOnlyTheirLines) {
  // Four-space steps and an indentless sequence under ports, so the cases below show new lines
  // copying both the step and the '- ' at the key's column.
  const std::string four =
      "services:\n"
      "    web:\n"
      "        image: a\n"
      "        ports:\n"
      "        - 80:80\n"
      "    db:\n"
      "        image: b\n";
  std::vector<Case> cases = {
      {"a new key in a four-space file", four,
       [](const NodePtr& top) { MapSet(at(at(top, "services"), "web"), "restart", Scalar("no")); },
       "services:\n    web:\n        image: a\n        ports:\n        - 80:80\n"
       "        restart: \"no\"\n    db:\n        image: b\n"},
      {"new nesting follows the indentation and the indentless sequences", four,
       [](const NodePtr& top) {
         NodePtr web = at(at(top, "services"), "web");
         // MapEnsure yields the labels node, new here since web has none; want shows it and its
         // sequence taking the file's four-space step and indentless items.
         NodePtr labels = *MapEnsure(web, "labels");
         // "0755" comes out quoted because plain it would read as an integer.
         MapSet(labels, "a", seqOf({"x", "0755"}));
       },
       "services:\n    web:\n        image: a\n        ports:\n        - 80:80\n"
       "        labels:\n            a:\n            - x\n            - \"0755\"\n"
       "    db:\n        image: b\n"},
      {"an item appended to an indentless sequence", four,
       [](const NodePtr& top) {
         // Pushing straight onto content still places the new item at the column of the existing
         // ones.
         at(at(at(top, "services"), "web"), "ports")->content.push_back(Scalar("443:443"));
       },
       "services:\n    web:\n        image: a\n        ports:\n        - 80:80\n"
       "        - 443:443\n    db:\n        image: b\n"},
      {"an item appended to an offset sequence", "v:\n        - ./a:/a\nw: 1\n",
       [](const NodePtr& top) { at(top, "v")->content.push_back(Scalar("./b:/b")); },
       "v:\n        - ./a:/a\n        - ./b:/b\nw: 1\n"},
      {"a pair removed with the comment lines above it", "a: 1\n# about b\nb: 2\nc: 3\n",
       [](const NodePtr& top) { ASSERT_TRUE(MapDelete(top, "b")); }, "a: 1\nc: 3\n"},
      {"a pair removed with the deeper comments below it",
       "a:\n  x: 1\n  # last of a\nb: 2\n",
       [](const NodePtr& top) { ASSERT_TRUE(MapDelete(top, "a")); }, "b: 2\n"},
      {"an item removed; a hint comment at its column stays", "l:\n  - a\n  - b\n  # - c\n",
       [](const NodePtr& top) { at(top, "l")->content.pop_back(); }, "l:\n  - a\n  # - c\n"},
      {"the last pair removed, no final line break", "a: 1\nb: 2",
       [](const NodePtr& top) { ASSERT_TRUE(MapDelete(top, "b")); }, "a: 1"},
      {"a pair appended, no final line break", "a: 1",
       [](const NodePtr& top) { MapSet(top, "c", Scalar("x")); }, "a: 1\nc: x"},
      {"CRLF line endings", "a: 1\r\nb:\r\n  x: 1\r\n",
       [](const NodePtr& top) {
         NodePtr b = at(top, "b");
         // New lines end in \r\n like the rest, and the sequence items sit two spaces deeper than
         // z, as in the new-document test.
         MapSet(b, "z", seqOf({"p", "q"}));
       },
       "a: 1\r\nb:\r\n  x: 1\r\n  z:\r\n    - p\r\n    - q\r\n"},
      {"an empty value becomes a mapping under its comment", "networks:   # ours\nservices: {}\n",
       [](const NodePtr& top) { MapSet(*MapEnsure(top, "networks"), "front", NewMapping()); },
       "networks:   # ours\n  front: {}\nservices: {}\n"},
      {"an aligned comment keeps its column", "a: one     # c\nb: 2\n",
       [](const NodePtr& top) { SetString(*at(top, "a"), "three"); }, "a: three   # c\nb: 2\n"},
      {"after multi-byte characters; columns count characters",
       "ключ: знач   # примечание\na: ü     # c\n",
       [](const NodePtr& top) { SetString(*at(top, "a"), "üé"); },
       "ключ: знач   # примечание\na: üé    # c\n"},
      {"a comment one space after its value stays so", "a: one # c\n",
       [](const NodePtr& top) { SetString(*at(top, "a"), "three"); }, "a: three # c\n"},
      {"quotes the new text needs", "a: x\n",
       [](const NodePtr& top) {
         // Under YAML 1.1, "53:53" reads as a base-60 integer, so want quotes it; "80:80" and
         // "443:443" in other cases stay plain because a group above 59 is no base-60 number.
         MapSet(top, "a", Scalar("53:53"));
         // "no" is a YAML 1.1 boolean, hence quoted as well.
         MapSet(top, "b", Scalar("no"));
       },
       "a: \"53:53\"\nb: \"no\"\n"},
      {"a block value becomes a scalar", "a:\n  x: 1\n  y: 2\nb: 3\n",
       [](const NodePtr& top) { MapSet(top, "a", Scalar("v")); }, "a: v\nb: 3\n"},
      {"a scalar becomes a block value", "a: v  # c\nb: 3\n",
       [](const NodePtr& top) {
         NodePtr m = NewMapping();
         MapSet(m, "x", Scalar("one"));
         // Replacing a scalar by a block mapping leaves the comment that followed "v" at its old
         // column after "a:".
         MapSet(top, "a", m);
       },
       // The comment keeps its column.
       "a:    # c\n  x: one\nb: 3\n"},
      {"a multi-line scalar replaced", "a: one\n  two\nb: 1\n",
       [](const NodePtr& top) { SetString(*at(top, "a"), "x"); }, "a: x\nb: 1\n"},
      {"an anchor dropped", "a: &x\n  k: 1\nb: *x\n",
       [](const NodePtr& top) {
         // want shows b receiving its own copy of k: 1 in place of *x, and a without &x.
         ASSERT_TRUE(UnshareSubtree(top, at(top, "a")));
         at(top, "a")->anchor.clear();
       },
       "a:\n  k: 1\nb:\n  k: 1\n"},
      {"a flow collection edited stays on its line", "a: [1, 2]   # c\nb: 1\n",
       [](const NodePtr& top) { at(top, "a")->content.push_back(Scalar("3")); },
       "a: [1, 2, \"3\"] # c\nb: 1\n"},
      {"an item changed, its comment kept", "l:\n  - a   # first\n  - b\n",
       [](const NodePtr& top) { SetString(*at(top, "l")->content[0], "x"); },
       "l:\n  - x   # first\n  - b\n"},
      {"a pair of a mapping item", "l:\n  - name: a\n    v: 1\n  - name: b\n",
       [](const NodePtr& top) { MapSet(at(top, "l")->content[0], "v", Scalar("two")); },
       "l:\n  - name: a\n    v: two\n  - name: b\n"},
      {"a mapping item appended", "l:\n  - name: a\n    v: 1\n",
       [](const NodePtr& top) {
         NodePtr m = NewMapping();
         MapSet(m, "name", Scalar("c"));
         MapSet(m, "v", Scalar("3"));
         // The first pair goes on the "- " line and the next at that key's column; "3" is quoted
         // because plain it would read as an integer.
         at(top, "l")->content.push_back(m);
       },
       "l:\n  - name: a\n    v: 1\n  - name: c\n    v: \"3\"\n"},
      {"the first pair of a mapping item removed", "l:\n  - name: a\n    v: 1\nz: 0\n",
       [](const NodePtr& top) { ASSERT_TRUE(MapDelete(at(top, "l")->content[0], "name")); },
       "l:\n  - v: 1\nz: 0\n"},
      {"folded and literal scalars beside an edit", "a: >\n  one\n  two\n\nl: |2\n   x\nb: 1\n",
       [](const NodePtr& top) { SetString(*at(top, "b"), "two"); },
       "a: >\n  one\n  two\n\nl: |2\n   x\nb: two\n"},
      {"a byte order mark", "\xEF\xBB\xBF" "a: 1\n",
       [](const NodePtr& top) { MapSet(top, "c", Scalar("x")); }, "\xEF\xBB\xBF" "a: 1\nc: x\n"},
      {"document markers", "---\na: 1\n...\n",
       [](const NodePtr& top) { SetString(*at(top, "a"), "2"); }, "---\na: \"2\"\n...\n"},
      {"explicit keys, tabs and spaces before colons beside an edit",
       "? k\n: v\nt:\tx\ns : y\nb: 1\n", [](const NodePtr& top) { SetString(*at(top, "b"), "z"); },
       "? k\n: v\nt:\tx\ns : y\nb: z\n"},
      {"an anchor on its own line", "a:\n  &x\n  k: 1\n",
       [](const NodePtr& top) { MapSet(at(top, "a"), "j", Scalar("2")); },
       "a:\n  &x\n  k: 1\n  j: \"2\"\n"},
      {"a merge inlined: the copy leaves the comments at the source",
       "base: &b\n  # shared\n  r: 1\nweb:\n  <<: *b\n  i: x\n",
       [](const NodePtr& top) { ASSERT_TRUE(InlineMerges(at(top, "web"))); },
       "base: &b\n  # shared\n  r: 1\nweb:\n  r: 1\n  i: x\n"},
  };
  for (const auto& c : cases) {
    // Labels any failure below with the case name.
    SCOPED_TRACE(c.name);
    auto doc = Parse(c.text);
    ASSERT_TRUE(doc) << doc.error().message();
    // The first document's top node; Encode then writes the edited tree while keeping the
    // untouched source text.
    c.edit((*doc)->content.front());
    auto out = Encode(*doc);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.want);
    // Checks that the patched text still parses, not only that it matches want.
    auto again = Parse(*out);
    EXPECT_TRUE(again) << (again ? "" : again.error().message());
  }
}

// With no source layout to follow, Encode uses two-space steps, line feeds and sequence items
// indented under their key.
TEST(Patch, ANewDocumentUsesTwoSpacesAndLineFeeds) {
  NodePtr top = NewMapping();
  // On a fresh mapping MapEnsure creates services and then web; each result is dereferenced before
  // use.
  NodePtr web = *MapEnsure(*MapEnsure(top, "services"), "web");
  MapSet(web, "image", Scalar("nginx"));
  MapSet(web, "ports", seqOf({"80:80"}));
  auto out = Encode(top);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "services:\n  web:\n    image: nginx\n    ports:\n      - 80:80\n");
}

}  // namespace
}  // namespace quorl::yaml
