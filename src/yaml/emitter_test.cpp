// The writer: quoting of strings that would read as another type, styles,
// comments, anchors, document-level comments and refusals.
#include "yaml/emitter.h"

#include <gtest/gtest.h>

#include <string>

#include "yaml/node.h"
#include "yaml/parser.h"
#include "yaml/resolve.h"

namespace quorl::yaml {
namespace {

// Wraps v as the value of key k in a fresh mapping and writes it, so each case reads as one "k:
// ..." line; a failed write is reported and yields an empty string.
std::string encodeValue(const NodePtr& v) {
  auto m = NewMapping();
  MapSet(m, "k", v);
  auto out = Encode(m);
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  return out ? *out : "";
}

// Each string is written, parsed back and checked three ways: the text is unchanged, the style is
// not plain, and the resolved tag is !!str. The list covers booleans, nulls, octal, hex, binary,
// dates, times, floats, merge keys and blanks at either end, any of which a YAML 1.1 or 1.2 reader
// could read as a non-string.
TEST(Emitter, AmbiguousStringsAreQuotedAndReadBackAsStrings) {
  const char* ambiguous[] = {"53:53",
                             "12:34:56:17:22:33",
                             "no",
                             "No",
                             "on",
                             "OFF",
                             "y",
                             "N",
                             "yes",
                             "true",
                             "False",
                             "0755",
                             "0o17",
                             "0x1F",
                             "0b101",
                             "2024-01-01",
                             "2024-1-2 10:00:00",
                             "~",
                             "null",
                             "<<",
                             "=",
                             "",
                             " leading",
                             "trailing ",
                             "1e3",
                             "1_000",
                             ".5",
                             "-.inf",
                             ".NaN",
                             "+12",
                             "1:20"};
  for (const char* s : ambiguous) {
    // SCOPED_TRACE names the failing string in any assertion below.
    SCOPED_TRACE(s);
    std::string out = encodeValue(Scalar(s));
    auto doc = Parse(out);
    ASSERT_TRUE(doc) << out;
    // content.front() is the top mapping under the document node that Parse returns.
    NodePtr v = MapGet((*doc)->content.front(), "k");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->value, s);
    // A quoted scalar is a string for every reader, YAML 1.1 ones included.
    EXPECT_NE(v->style, Style::kPlain) << out;
    EXPECT_EQ(v->tag, "!!str");
  }
}

// Colons, dashes, slashes and hash signs without the space that would make them syntax, and
// non-ASCII text, must come out plain and byte for byte. "no-thanks" and "onion" start like
// booleans but are not whole matches.
TEST(Emitter, PlainWhereNothingIsAmbiguous) {
  const char* plain[] = {"nginx:1.25",
                         "8080:80",
                         "1.2.3",
                         "a b",
                         "/srv/data:/data:ro",
                         "no-thanks",
                         "onion",
                         "x=1",
                         "http://host:80/p#frag",
                         "-dash",
                         "日本語",
                         "emoji 🚀"};
  for (const char* s : plain) {
    EXPECT_EQ(encodeValue(Scalar(s)), fmt::format("k: {}\n", s));
  }
}

// Quoting uses double quotes with escapes: a line break becomes \n, a tab \t, and a control byte
// \x with two hex digits. Embedded double quotes alone do not force quoting, as the say "hi" case
// shows.
TEST(Emitter, UnsafeTextIsQuoted) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a: b", "k: \"a: b\"\n"},    {"a #b", "k: \"a #b\"\n"},
      {"- x", "k: \"- x\"\n"},      {"#x", "k: \"#x\"\n"},
      {"*x", "k: \"*x\"\n"},        {"&x", "k: \"&x\"\n"},
      {"x:", "k: \"x:\"\n"},        {"line\nbreak", "k: \"line\\nbreak\"\n"},
      {"tab\t", "k: \"tab\\t\"\n"}, {"say \"hi\"", "k: say \"hi\"\n"},
      {"---", "k: \"---\"\n"},      {"bell\x07", "k: \"bell\\x07\"\n"},
      {"[x]", "k: \"[x]\"\n"},      {"{x}", "k: \"{x}\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeValue(Scalar(c.in)), c.want) << c.in;
}

// A parsed document with no edits comes back byte for byte, ambiguous plain values included, and
// the empty value of g stays empty.
TEST(Emitter, ParsedPlainValuesStayAsWritten) {
  // Whatever type a reader gave these, it still gives it after a write.
  std::string text = "a: no\nb: 53:53\nc: 0755\nd: 2024-01-01\ne: on\nf: 8080\ng:\n";
  auto doc = Parse(text);
  ASSERT_TRUE(doc);
  auto out = Encode(*doc);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, text);
}

// An unedited write keeps the blank line after the header, an anchor with a comment on its line,
// quoted, literal and folded scalars with their indicators, nested flow collections, an alias and
// a comment between sequence items. The document node holds the first and last comment lines, and
// the foot comment has no line break at its end.
TEST(Emitter, StylesAndComments) {
  std::string text =
      "# header\n"
      "\n"
      "top: &t # anchored\n"
      "  s: 'single'\n"
      "  d: \"double\"\n"
      "  l: |\n"
      "    line one\n"
      "      indented\n"
      "  f: >-\n"
      "    folded\n"
      "  flow: [a, {b: c}]\n"
      "ref: *t\n"
      "list:\n"
      "  - a # first\n"
      "  # before b\n"
      "  - b\n"
      "# trailer\n";
  auto doc = Parse(text);
  ASSERT_TRUE(doc) << doc.error().message();
  auto out = Encode(*doc);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, text);
  EXPECT_EQ((*doc)->headComment, "# header\n");
  EXPECT_EQ((*doc)->footComment, "# trailer");
}

TEST(Emitter, AliasWithoutItsAnchorBeforeItIsWrittenAsACopy) {
  auto doc = Parse("a: &x {k: 1}\nb: *x\n");
  ASSERT_TRUE(doc);
  NodePtr top = (*doc)->content.front();
  // Move the anchored pair behind its alias.
  std::rotate(top->content.begin(), top->content.begin() + 2, top->content.end());
  auto out = Encode(*doc);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "b: {k: 1}\na: &x {k: 1}\n");
}

TEST(Emitter, AliasWhoseTargetIsGoneFails) {
  NodePtr top;
  {
    auto doc = Parse("a: &x {k: 1}\nb: *x\n");
    ASSERT_TRUE(doc);
    top = (*doc)->content.front();
  }
  top->content.erase(top->content.begin(), top->content.begin() + 2);
  EXPECT_FALSE(Encode(top));
}

// Text that is not UTF-8 is refused with kind kInvalid rather than written.
TEST(Emitter, InvalidUtf8Fails) {
  auto out = Encode(Scalar("bad \xff byte"));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(ErrorKind::kInvalid));
}

// Each text must survive a literal and a folded write and a parse. The texts cover a trailing
// newline kept or absent, extra trailing newlines, a leading blank line, an indented first line,
// trailing spaces, tabs and blank lines between lines.
TEST(Emitter, BlockScalarsKeepTheirText) {
  const char* texts[] = {
      "one\ntwo\n",         "no newline",        "keep\n\n\n",  "\nleading blank\n",
      "  indented first\n", "trailing space \n", "tab\there\n", "a\n\nb\n"};
  for (Style st : {Style::kLiteral, Style::kFolded}) {
    for (const char* t : texts) {
      SCOPED_TRACE(t);
      std::string out = encodeValue(StyledScalar(t, st));
      auto doc = Parse(out);
      ASSERT_TRUE(doc) << out;
      EXPECT_EQ(Text(MapGet((*doc)->content.front(), "k")), t) << out;
    }
  }
}

}  // namespace
}  // namespace quorl::yaml

namespace quorl::yaml {
namespace {

// Each case must fail, and its message must contain the expected text; positions are 1-based line
// and column.
TEST(Parser, Errors) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"a: b: c\n", "line 1, column 5: mapping values are not allowed in this context"},
      {"a: 1\n---\nb: 2\n", "more than one YAML document in the text"},
      {"a: *nope\n", "line 1, column 4: unknown anchor 'nope' referenced"},
      {"a: [1, 2\n", "did not find expected ',' or ']'"},
      // A key said twice: which value counts would depend on the reader.
      {"services:\n  web:\n    image: a\n    ports: []\n    image: b\n",
       "line 5, column 5: duplicate key \"image\""},
      {"a: {x: 1, 'x': 2}\n", "line 1, column 11: duplicate key \"x\""},
      {"m:\n" + [] {
         std::string many;
         for (int i = 0; i < 40; ++i) many += fmt::format("  k{}: 1\n", i);
         return many + "  k7: 2\n";
       }(),
       "line 42, column 3: duplicate key \"k7\""},
      // An alias inside the node it stands for.
      {"a: &x\n  b: *x\n", "line 2, column 6: alias *x refers to a node that contains it"},
      {"a: &x [1, [*x]]\n", "line 1, column 12: alias *x refers to a node that contains it"},
      // Bytes that are not UTF-8 are placed like any other error.
      {"a: b\nc: d\xff\n", "line 2, column 5: invalid leading UTF-8 octet: #FF"},
      {"a: b\nc: \xc3\xa9\xc3\n", "line 2, column 6: invalid trailing UTF-8 octet"},
      {"\xFF\xFE" "a: b", "text is not UTF-8"},
      // Size: the text at once, then the nodes it makes.
      {std::string(kMaxTextBytes + 1, ' '), "compose is too large"},
      {"[" + [] {
         std::string items;
         // The sequence holds kMaxNodes + 1 scalars, one over the node limit before the sequence
         // and document nodes are even counted.
         for (std::size_t i = 0; i <= kMaxNodes; ++i) items += "0,";
         return items;
       }() + "]",
       "compose is too large"},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.text);
    // substr keeps the very large texts out of the failure message.
    ASSERT_FALSE(doc) << c.text.substr(0, 80);
    EXPECT_NE(doc.error().message().find(c.want), std::string::npos)
        << doc.error().message() << " / " << c.want;
  }
}

// Two << keys in one mapping are not duplicates, and lookups see keys from both merged mappings.
TEST(Parser, MergeKeysMayRepeat) {
  auto doc = Parse("a: &a {x: 1}\nb: &b {y: 2}\nc:\n  <<: *a\n  <<: *b\n");
  ASSERT_TRUE(doc) << doc.error().message();
  NodePtr c = MapGet((*doc)->content.front(), "c");
  EXPECT_EQ(Text(MapGet(c, "x")), "1");
  EXPECT_EQ(Text(MapGet(c, "y")), "2");
}

// Empty text, a lone comment and blank lines each give a document node with no content. The
// comment-only text is then written back unchanged.
TEST(Parser, EmptyAndCommentOnlyTexts) {
  for (const char* t : {"", "# only a comment\n", "\n\n"}) {
    auto doc = Parse(t);
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)->kind, Kind::kDocument);
    EXPECT_TRUE((*doc)->content.empty());
  }
  auto doc = Parse("# only a comment\n");
  EXPECT_EQ(*Encode(*doc), "# only a comment\n");
}

// Positions are 1-based, and b's value is placed at the [ that opens it. Untagged scalars get
// resolved tags, 1 as !!int and x as !!str, while a written tag is kept with explicitTag set.
TEST(Parser, PositionsAndTags) {
  auto doc = Parse("a:\n  b: [1, x]\n  c: !custom v\n");
  ASSERT_TRUE(doc);
  NodePtr top = MapGet((*doc)->content.front(), "a");
  ASSERT_TRUE(top);
  NodePtr b = MapGet(top, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->line, 2);
  EXPECT_EQ(b->column, 6);
  EXPECT_EQ(b->style, Style::kFlow);
  EXPECT_EQ(b->content[0]->tag, "!!int");
  EXPECT_EQ(b->content[1]->tag, "!!str");
  NodePtr c = MapGet(top, "c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->tag, "!custom");
  EXPECT_TRUE(c->explicitTag);
}

// The line comment after a non-ASCII key and value is kept whole, starting at its # sign.
TEST(Parser, NonAsciiBeforeCommentsKeepsThemWhole) {
  auto doc = Parse("ключ: значение # примечание\nb: ü\n");
  ASSERT_TRUE(doc);
  NodePtr top = (*doc)->content.front();
  EXPECT_EQ(MapGet(top, "ключ")->lineComment, "# примечание");
}

}  // namespace
}  // namespace quorl::yaml
