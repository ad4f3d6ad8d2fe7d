// Tree operations: lookups through aliases and merge keys, ensuring,
// deleting, unsharing and resolved copies, with the limits on expansion.
#include "yaml/node.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "yaml/emitter.h"
#include "yaml/parser.h"

namespace quorl::yaml {
namespace {

// Parses text and returns the document's single child; a parse error is recorded as a test failure
// with its message, and both a failure and an empty document give nullptr, which each caller
// checks before use.
NodePtr parseTop(std::string_view text) {
  auto doc = Parse(text);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().message());
  if (!doc || (*doc)->content.empty()) return nullptr;
  return (*doc)->content.front();
}

// A failed Encode is recorded as a test failure and yields "", so the comparison that follows also
// fails instead of reading an error result.
std::string encode(const NodePtr& n) {
  auto out = Encode(n);
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  return out ? *out : "";
}

// j starts as a default nlohmann::json, which is null; a failed Decode is recorded as a test
// failure.
nlohmann::json decode(const NodePtr& n) {
  nlohmann::json j;
  auto st = Decode(n, &j);
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  return j;
}

// One table-driven check: name is shown through SCOPED_TRACE, text is parsed afresh, run reads or
// edits the top node, and its result must equal want.
struct EdgeCase {
  std::string name;
  std::string text;
  // Runs the operation on the top node; returns the text to compare.
  std::function<std::string(const NodePtr& top)> run;
  std::string want;
};

// Gives "<absent>" for a missing node, because Text gives "" both for a non-scalar and for an
// empty scalar; a lookup that finds nothing can then never match an empty value.
std::string text(const NodePtr& n) { return n ? std::string(Text(n)) : "<absent>"; }

TEST(Tree, EdgeCases) {
  // b merges a's pairs and overrides y, so b reads x: 1, y: 3 while a keeps y: 2.
  const std::string base = "a: &base {x: 1, y: 2}\nb: {<<: *base, y: 3}\n";
  // services->content is web key (0), web value (1), api key (2), api value (3, the alias *w);
  // these are the value indexes passed to PrepareServiceForWrite below.
  const std::string services = "services:\n  web: &w\n    image: nginx\n  api: *w\n";
  std::vector<EdgeCase> cases = {
      {"merge lookup own key wins", base,
       [](const NodePtr& top) { return text(MapGet(MapGet(top, "b"), "y")); }, "3"},
      {"merge lookup from source", base,
       [](const NodePtr& top) { return text(MapGet(MapGet(top, "b"), "x")); }, "1"},
      {"inline merges keeps order and own key", base,
       [](const NodePtr& top) {
         // The merge key is replaced by a copy of x alone: the merged y loses to b's own y: 3, and
         // a keeps its anchor and pairs.
         EXPECT_TRUE(InlineMerges(MapGet(top, "b")));
         return encode(top);
       },
       "a: &base {x: 1, y: 2}\nb: {x: 1, y: 3}\n"},
      {"first merge source wins", "one: &one {k: 1}\ntwo: &two {k: 2}\nm: {<<: [*one, *two]}\n",
       [](const NodePtr& top) { return text(MapGet(MapGet(top, "m"), "k")); }, "1"},
      // Text cannot say this (the alias would be inside its anchor); edits can.
      {"merge cycle finds nothing", "a: &a {k: 1}\n",
       [](const NodePtr& top) {
         NodePtr a = MapGet(top, "a");
         // Puts "<<": *a at the front of a itself, so the merge search for a missing key would
         // re-enter a; the seen set stops it and the lookup gives absent.
         a->content.insert(a->content.begin(), {Scalar("<<"), NewAlias(a)});
         return text(MapGet(a, "zz"));
       },
       "<absent>"},
      {"delete through a merge", base,
       [](const NodePtr& top) {
         // x comes only from the merge source, so the merges are inlined first (x: 1, y: 3) and
         // then the own x is removed; a is left as it was.
         EXPECT_TRUE(MapDelete(MapGet(top, "b"), "x"));
         return encode(top);
       },
       "a: &base {x: 1, y: 2}\nb: {y: 3}\n"},
      // A key said twice is a parse error; edits can still make one.
      {"delete removes every own pair", "m:\n  k: 1\n  j: 2\n",
       [](const NodePtr& top) {
         // Appending k: 3 after j gives m two own k pairs; both must go.
         NodePtr m = MapGet(top, "m");
         m->content.push_back(Scalar("k"));
         m->content.push_back(Scalar("3"));
         EXPECT_TRUE(MapDelete(m, "k"));
         return encode(top);
       },
       "m:\n  j: 2\n"},
      {"prepare aliased service", services,
       [](const NodePtr& top) {
         NodePtr svcs = MapGet(top, "services");
         // Index 3 is api's value, the alias *w; it is replaced by a resolved copy, so the new
         // image reaches api only and web keeps nginx and its anchor.
         auto api = PrepareServiceForWrite(top, svcs, 3);
         EXPECT_TRUE(api);
         MapSet(*api, "image", Scalar("httpd"));
         return encode(top);
       },
       "services:\n  web: &w\n    image: nginx\n  api:\n    image: httpd\n"},
      {"prepare anchored service", services,
       [](const NodePtr& top) {
         NodePtr svcs = MapGet(top, "services");
         // Index 1 is the anchored web value: unsharing first turns api's alias into its own copy,
         // then web is replaced by an anchorless copy, so &w disappears and api keeps nginx.
         auto web = PrepareServiceForWrite(top, svcs, 1);
         EXPECT_TRUE(web);
         MapSet(*web, "image", Scalar("httpd"));
         return encode(top);
       },
       "services:\n  web:\n    image: httpd\n  api:\n    image: nginx\n"},
      {"unshare before removing an anchored pair",
       "x-base: &b\n  restart: always\nservices:\n  s:\n    <<: *b\n    image: i\n  t:\n    "
       "env: *b\n",
       [](const NodePtr& top) {
         // s merges x-base and t's env aliases it; unsharing inlines restart into s where the
         // merge key stood, before image, and copies the mapping under env, so deleting x-base
         // leaves no alias without its anchor.
         EXPECT_TRUE(UnshareSubtree(top, MapGet(top, "x-base")));
         EXPECT_TRUE(MapDelete(top, "x-base"));
         return encode(top);
       },
       "services:\n  s:\n    restart: always\n    image: i\n  t:\n    env:\n      restart: "
       "always\n"},
      {"mapEnsure on null", "s:\n  networks:\n  image: x\n",
       [](const NodePtr& top) {
         // networks holds a null; it becomes an empty mapping in place, keeping its position
         // before image, so front is written under it.
         auto nets = MapEnsure(MapGet(top, "s"), "networks");
         EXPECT_TRUE(nets);
         MapSet(*nets, "front", NewMapping(Style::kFlow));
         return encode(top);
       },
       "s:\n  networks:\n    front: {}\n  image: x\n"},
      {"mapEnsure copies a merged key to the end",
       "b: &b {nets: {a: 1}}\ns:\n  <<: *b\n  image: x\n",
       [](const NodePtr& top) {
         // nets is supplied only by the merge from b, so a resolved copy is appended as s's own
         // pair at the end and the merge stays; b still reads {a: 1}. The writer quotes "2"
         // because plain 2 would read as an int.
         auto n = MapEnsure(MapGet(top, "s"), "nets");
         EXPECT_TRUE(n);
         MapSet(*n, "c", Scalar("2"));
         return encode(top);
       },
       "b: &b {nets: {a: 1}}\ns:\n  <<: *b\n  image: x\n  nets: {a: 1, c: \"2\"}\n"},
      {"mapEnsure on an alias value", "b: &b {a: 1}\ns:\n  n: *b\n",
       [](const NodePtr& top) {
         // The alias value *b is replaced in place by a copy, so c lands in s's n only and b keeps
         // its anchor.
         auto n = MapEnsure(MapGet(top, "s"), "n");
         EXPECT_TRUE(n);
         MapSet(*n, "c", Scalar("x"));
         return encode(top);
       },
       "b: &b {a: 1}\ns:\n  n: {a: 1, c: x}\n"},
      {"mapEnsure on a non-mapping writes nowhere", "s: [1, 2]\n",
       [](const NodePtr& top) {
         // s is a sequence, not a mapping: MapEnsure returns a mapping attached to nothing, so the
         // write never shows in the output.
         auto n = MapEnsure(MapGet(top, "s"), "n");
         EXPECT_TRUE(n);
         MapSet(*n, "c", Scalar("x"));
         return encode(top);
       },
       "s: [1, 2]\n"},
      {"lookup on a top that is not a mapping", "- a\n- b\n",
       [](const NodePtr& top) { return text(MapGet(top, "a")); }, "<absent>"},
      {"keys compared by text whatever the quoting", "'k': 1\n\"j\": 2\n",
       [](const NodePtr& top) { return text(MapGet(top, "k")) + text(MapGet(top, "j")); }, "12"},
      {"clone of a recursive node is cut", "a: &a\n  v: 1\n",
       [](const NodePtr& top) {
         // The alias of a inside a is cut when copying: the inner occurrence becomes {}, and the
         // copy drops the anchor.
         NodePtr a = MapGet(top, "a");
         a->content.insert(a->content.begin(), {Scalar("self"), NewAlias(a)});
         auto c = CloneResolved(a);
         EXPECT_TRUE(c);
         return encode(*c);
       },
       "self: {}\nv: 1\n"},
      {"isEmptyMappingNode", "a: {}\nb: {x: 1}\nc: &c {}\nd: *c\n",
       [](const NodePtr& top) {
         std::string r;
         // a is empty, b has a pair, d aliases the empty c, and the absent zz counts as empty:
         // "1011".
         for (const char* k : {"a", "b", "d", "zz"}) {
           r += IsEmptyMappingNode(MapGet(top, k)) ? "1" : "0";
         }
         return r;
       },
       "1011"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodePtr top = parseTop(c.text);
    ASSERT_TRUE(top);
    EXPECT_EQ(c.run(top), c.want);
  }
}

// YAML text cannot hold an alias of an alias; edits can build such chains.
TEST(Tree, AliasChainOf33HopsFindsNothing) {
  // chain[i] is i alias hops from m. Deref follows at most kMaxAliasHops (32) hops, so chain[32]
  // reaches m, while chain[33] still stands on the alias chain[1] and is returned as it is.
  NodePtr m = parseTop("k: v\n");
  std::vector<NodePtr> chain{m};
  for (int i = 0; i < 33; ++i) chain.push_back(NewAlias(chain.back()));
  EXPECT_EQ(Deref(chain[32]), m);
  EXPECT_EQ(text(MapGet(chain[32], "k")), "v");
  NodePtr end = Deref(chain[33]);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, Kind::kAlias);
  EXPECT_EQ(MapGet(chain[33], "k"), nullptr);
  EXPECT_FALSE(IsEmptyMappingNode(chain[33]));
}

TEST(Tree, DeleteUnsharedLeavesNoAliasWithoutAnchor) {
  // Both pairs of a repeated key hold anchors that others use.
  std::string t = "x: &a {k: 1}\ny: &b {j: 2}\ns:\n  <<: *a\n  m: *b\n  l: [*a]\n";
  NodePtr top = parseTop(t);
  ASSERT_TRUE(top);
  // Renaming key y to x gives top two own x pairs, anchored &a and &b, each used by s.
  top->content[2]->value = "x";
  // Both x pairs are unshared before removal: s's merge of *a is inlined, m's *b and the list item
  // *a become copies.
  ASSERT_TRUE(MapDeleteUnshared(top, top, "x"));
  EXPECT_EQ(encode(top), "s:\n  k: 1\n  m: {j: 2}\n  l: [{k: 1}]\n");
}

TEST(Tree, AnchorDefinedInsideAnInlinedMergeListStaysReachable) {
  // b is anchored inside s's merge list and aliased by t; inlining drops that list, yet t still
  // reaches b because the document node, held by doc, keeps anchored nodes alive, and t is written
  // as a copy.
  auto doc = Parse("a: &a {k: 1}\ns:\n  <<: [*a, &b {j: 2}]\nt: *b\n");
  ASSERT_TRUE(doc);
  NodePtr top = (*doc)->content.front();
  ASSERT_TRUE(MapDeleteUnshared(top, top, "a"));
  EXPECT_EQ(encode(*doc), "s:\n  k: 1\n  j: 2\nt: {j: 2}\n");
}

TEST(Tree, BaseUnchangedAfterDeleteThroughMerge) {
  NodePtr top = parseTop("a: &base {x: 1, y: 2}\nb: {<<: *base, y: 3}\n");
  ASSERT_TRUE(MapDelete(MapGet(top, "b"), "x"));
  EXPECT_EQ(text(MapGet(MapGet(top, "a"), "x")), "1");
  EXPECT_EQ(MapGet(top, "a")->anchor, "base");
}

TEST(Tree, ClonedCopyIsIndependent) {
  NodePtr top = parseTop("web: &w\n  image: nginx # pinned\napi: *w\n");
  auto copy = CloneResolved(MapGet(top, "api"));
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->get(), MapGet(top, "web").get());
  EXPECT_TRUE((*copy)->anchor.empty());
  EXPECT_EQ((*copy)->content[1]->lineComment, "# pinned");
  MapSet(*copy, "image", Scalar("httpd"));
  EXPECT_EQ(text(MapGet(MapGet(top, "web"), "image")), "nginx");
}

TEST(Tree, BillionLaughsIsTooComplex) {
  // a0 holds 10 scalars and each of a1 to a8 holds 10 aliases of the one before, so a8 alone would
  // expand to 10^9 scalars, far over kMaxExpandedNodes; the error is still of kind kTooLarge.
  std::string t = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    t += fmt::format("a{}: &a{} [", i, i);
    for (int k = 0; k < 10; ++k) t += fmt::format("{}*a{}", k ? ", " : "", i - 1);
    t += "]\n";
  }
  auto doc = Parse(t);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "compose is too complex");
  EXPECT_TRUE(doc.error().Is(ErrorKind::kTooLarge));
}

TEST(Tree, DeepNestingIsTooComplex) {
  // 5000 nested flow sequences pass kMaxDepth (1000).
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  auto doc = Parse(deep);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "compose is too complex");
}

TEST(Tree, RecursiveAliasesExpandWithinTheBudget) {
  // Each service holds many aliases of the top mapping (edits can make what
  // text cannot): copying one service expands the whole document again and
  // again.
  NodePtr top = parseTop("services: {}\n");
  ASSERT_TRUE(top);
  top->anchor = "top";
  NodePtr services = MapGet(top, "services");
  // All 50 services hold 200 aliases of top, which holds every service; each of s1's 200 aliases
  // copies top again with nearly ten thousand nodes, about two million in all, over
  // kMaxExpandedNodes.
  for (int s = 0; s < 50; ++s) {
    NodePtr svc = NewMapping();
    MapSet(svc, "image", Scalar("x"));
    NodePtr refs = NewSequence(Style::kFlow);
    for (int k = 0; k < 200; ++k) refs->content.push_back(NewAlias(top));
    MapSet(svc, "refs", refs);
    MapSet(services, fmt::format("s{}", s), svc);
  }
  auto copy = CloneResolved(MapGet(services, "s1"));
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().message(), "compose is too complex");
  nlohmann::json j;
  EXPECT_FALSE(Decode(MapGet(services, "s1"), &j));
}

TEST(Tree, DecodeResolvesTypesAndMerges) {
  // Own y: 3 beats the merged y; ~ and the empty e are null; quoted "5" stays a string; no is a
  // string in the core schema; 0x1F is the int 31; the alias in list decodes to b's object.
  NodePtr top = parseTop(
      "b: &b {x: 1, y: two}\n"
      "m:\n  <<: *b\n  y: 3\n  t: true\n  n: ~\n  f: 1.5\n  s: \"5\"\n  o: no\n  h: 0x1F\n"
      "  e:\n  list: [a, *b]\n");
  nlohmann::json want = nlohmann::json::parse(
      R"({"x":1,"y":3,"t":true,"n":null,"f":1.5,"s":"5","o":"no","h":31,"e":null,)"
      R"("list":["a",{"x":1,"y":"two"}]})");
  EXPECT_EQ(decode(MapGet(top, "m")), want);
}

TEST(Tree, NewNodesAndStyles) {
  // SetString writes image plain, dropping the source quotes; empty collections come out as [] and
  // {} whatever their style, and "0755" is quoted because plain it would read as a number.
  NodePtr top = parseTop("services:\n  s:\n    image: \"old\"\n");
  NodePtr s = MapGet(MapGet(top, "services"), "s");
  SetString(*MapGet(s, "image"), "nginx:1.25");
  MapSet(s, "restart", StyledScalar("no", Style::kDoubleQuoted));
  MapSet(s, "tty", Bool(true));
  auto vols = NewSequence();
  vols->content.push_back(StyledScalar("data:/data", Style::kDoubleQuoted));
  MapSet(s, "volumes", vols);
  MapSet(s, "dns", NewSequence(Style::kFlow));
  MapSet(s, "labels", NewMapping());
  MapSet(s, "user", Scalar("0755"));
  EXPECT_EQ(encode(top),
            "services:\n  s:\n    image: nginx:1.25\n    restart: \"no\"\n    tty: true\n"
            "    volumes:\n      - \"data:/data\"\n    dns: []\n    labels: {}\n"
            "    user: \"0755\"\n");
}

}  // namespace
}  // namespace quorl::yaml
