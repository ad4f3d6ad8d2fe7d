// The YAML node tree: documents parsed with comments, key order, scalar
// styles, anchors, aliases and merge keys kept, edited in place and written
// back (parser.h, emitter.h). Nodes are heap objects held by NodePtr; a node
// is owned by whoever holds it (its parent's content list, a caller) and may
// be moved between trees. An alias node refers weakly to its anchor's node.
// A tree is not synchronised: one thread at a time may read or edit it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace quorl::yaml {

enum class Kind { kDocument, kMapping, kSequence, kScalar, kAlias };

// How a node is written. kPlain is also the block style of a mapping or a
// sequence; kFlow is the flow style ([a, b], {a: 1}) of a collection. The
// quoted and block styles (kLiteral "|", kFolded ">") apply to scalars.
enum class Style { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded, kFlow };

struct Node;
using NodePtr = std::shared_ptr<Node>;

// Standard tags in their short form.
inline constexpr std::string_view kStrTag = "!!str";
inline constexpr std::string_view kMapTag = "!!map";
inline constexpr std::string_view kSeqTag = "!!seq";
inline constexpr std::string_view kNullTag = "!!null";
inline constexpr std::string_view kBoolTag = "!!bool";
inline constexpr std::string_view kIntTag = "!!int";
inline constexpr std::string_view kFloatTag = "!!float";
inline constexpr std::string_view kMergeTag = "!!merge";

struct Node {
  // User-provided so that make_shared does not zero the node before
  // constructing it (trees hold tens of thousands of nodes).
  Node() noexcept {}

  Kind kind = Kind::kScalar;
  Style style = Style::kPlain;
  // Resolved tag: "!!str", "!!int", "!!map", ... or a custom tag as written
  // ("!foo"). For a plain scalar it is what the text resolves to.
  std::string tag;
  // True when the source wrote the tag; the writer then writes it again.
  bool explicitTag = false;
  // Scalar text (already unquoted and unescaped). Empty for other kinds.
  std::string value;
  // Anchor name defined on this node ("" for none).
  std::string anchor;
  // Alias nodes: the anchored node they stand for. Weak, so that recursive
  // aliases do not leak. A document node from Parse keeps every anchored node
  // of the text alive while it lives, so an alias whose anchor an edit
  // dropped still reaches its target (and is written as a copy of it).
  std::weak_ptr<Node> target;
  // Document: zero or one child. Mapping: key 1, value 1, key 2, value 2, ...
  // Sequence: the items. Scalars and aliases: empty.
  std::vector<NodePtr> content;
  // Comments as written, "#" included, lines joined by "\n". A comment may
  // hold empty lines: blank lines that stood there. A comment of k blank
  // lines only is k line feeds ("\n" is one blank line before the node).
  // head: lines above the node; line: at the end of its line;
  // foot: lines below the last item of a collection (or of the document).
  std::string headComment;
  std::string lineComment;
  std::string footComment;
  // Where the node began in the source, 1-based; 0 for nodes made by edits.
  int line = 0;
  int column = 0;
  // Which parsed node this one is, or is a copy of (0: made by an edit). The
  // writer copies the source text of a node whose fields and children are
  // still as parsed; everything else it writes anew.
  std::uint64_t origin = 0;

  NodePtr Target() const { return target.lock(); }
  bool IsMapping() const { return kind == Kind::kMapping; }
  bool IsSequence() const { return kind == Kind::kSequence; }
  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsAlias() const { return kind == Kind::kAlias; }
};

// A set of node identities, used to cut cycles and to mark subtrees.
using NodeSet = std::unordered_set<const Node*>;

// Limits against hostile input. A text longer than kMaxTextBytes, or one
// that makes more than kMaxNodes nodes, fails to parse with "compose is too
// large"; nesting deeper than kMaxDepth, or aliases that would expand to more
// than kMaxExpandedNodes nodes ("billion laughs"), make parsing, copying,
// inlining and decoding fail with "compose is too complex". Both are of kind
// kTooLarge.
inline constexpr std::size_t kMaxTextBytes = 16u << 20;
inline constexpr std::size_t kMaxNodes = 1'000'000;
inline constexpr int kMaxDepth = 1000;
inline constexpr std::size_t kMaxExpandedNodes = 1'000'000;
// The most alias hops Deref follows.
inline constexpr int kMaxAliasHops = 32;

// ---- Making nodes ----

// A new string scalar: tag "!!str", the text, plain style (the writer quotes
// it only where the text would otherwise read as another type).
NodePtr Scalar(std::string_view text);
// A new string scalar in the given scalar style (kDoubleQuoted for volume
// entries and restart values).
NodePtr StyledScalar(std::string_view text, Style style);
// A new scalar of another type, written plain: Bool(true) is "true".
NodePtr Bool(bool b);
// A new empty mapping ("!!map") or sequence ("!!seq"); pass Style::kFlow for
// the flow form ({} / []). Empty collections are always written in flow form.
NodePtr NewMapping(Style style = Style::kPlain);
NodePtr NewSequence(Style style = Style::kPlain);
// A new alias node standing for target (which must carry an anchor).
NodePtr NewAlias(const NodePtr& target);
// Makes n a string scalar in place, keeping its comments and position: kind
// scalar, tag "!!str", the text and style, no explicit tag, anchor or content.
// For edits that rewrite a value (an image) rather than replace the node.
void SetString(Node& n, std::string_view text, Style style = Style::kPlain);

// ---- Reading (never fail; absent is nullptr) ----

// The node at the end of n's alias chain, at most kMaxAliasHops hops; a node
// still an alias after that is returned as it is. nullptr gives nullptr, and
// so does an alias whose target is gone.
NodePtr Deref(const NodePtr& n);
// True for a merge key: text "<<" or tag "!!merge".
bool IsMergeKey(const Node& key);
// True when one of the mapping's own keys is a merge key.
bool HasDirectMerge(const Node& mapping);
// True when one of the sequence's items is an alias node.
bool HasAliasElem(const Node& sequence);
// True when n, aliases followed, is absent or a mapping without pairs.
bool IsEmptyMappingNode(const NodePtr& n);

// The value of key in n (aliases followed on n and on the value returned):
// the first own pair whose key text equals key, else the first merge source
// that has it (in document order, merge lists in list order, depth-first).
// Absent when n is not a mapping or nothing supplies the key. Keys are
// compared by text whatever their style or tag. seen (may be null) holds
// mappings already searched; it cuts merge cycles.
NodePtr MapGet(const NodePtr& n, std::string_view key);
NodePtr MapGetSeen(const NodePtr& n, std::string_view key, NodeSet* seen);
// The value of key found in n's merge sources only.
NodePtr LookupMerged(const NodePtr& n, std::string_view key, NodeSet* seen);
// The own pair of key in mapping n (no alias or merge followed): the index of
// the key node in n->content, or -1.
int FindOwnKey(const Node& mapping, std::string_view key);
// The own pairs of a mapping in order: (key, value) with aliases not followed.
// Merge pairs included. Empty when n is not a mapping.
std::vector<std::pair<NodePtr, NodePtr>> Pairs(const NodePtr& n);
// The text of a scalar (aliases followed), or "" for anything else.
std::string_view Text(const NodePtr& n);

// ---- Writing ----

// Replaces the value of the first own pair with key (the key node and its
// comments stay), else appends the pair (a new string key) at the end.
// Nothing happens when mapping is not a mapping (aliases followed) or value
// is null.
void MapSet(const NodePtr& mapping, std::string_view key, NodePtr value);
// A mapping node stored under key in n, made writable: an alias, a mapping
// with its own merge key or a sequence holding an alias is replaced in place
// by its resolved copy; a null, another scalar or a sequence is turned into
// an empty mapping in place, keeping its comments (kind mapping, tag "!!map",
// style plain, text and items dropped: a list's items read as pairs would be
// pairs nobody wrote); a key only a merge source supplies gets a resolved
// copy appended as an own pair; a missing key gets a new empty mapping at the
// end. When n is not a mapping the returned mapping is attached to nothing.
// Fails only when a copy exceeds the limits.
Result<NodePtr> MapEnsure(const NodePtr& n, std::string_view key);
// Removes every own pair of key from n (aliases followed; a non-mapping is
// left alone), inlining the merges first when a merge source supplies the key
// so that the key is really gone. Fails only when inlining exceeds the limits.
Status MapDelete(const NodePtr& n, std::string_view key);

// A deep copy of n without aliases, anchors or merge keys: aliases become
// copies of their targets, merge keys are inlined; comments, styles, tags,
// lines and key order are kept. A node that contains itself is cut: the inner
// occurrence becomes an empty mapping. nullptr gives nullptr.
Result<NodePtr> CloneResolved(const NodePtr& n);
// The same with a set of the nodes being copied (the caller's copy in
// progress); nodes are removed from it again when their copy is done.
Result<NodePtr> CloneResolvedSeen(const NodePtr& n, NodeSet& seen);
// Replaces the merge keys of mapping n by resolved copies of the merged pairs,
// standing where the merge key stood: own keys win wherever they stand, the
// first source that supplies a key wins. Other kinds are left alone.
Status InlineMerges(const NodePtr& n, NodeSet* seen = nullptr);

// Adds n and every node below it (through content, not alias targets).
void CollectNodes(const NodePtr& n, NodeSet& set);
// True when one of mapping n's merge sources (aliases followed; for a merge
// list, one of its items) lies in set.
bool HasMergeInto(const Node& mapping, const NodeSet& set);
// Walks the tree from n (skipping nodes in inside and in visited, marking
// the rest visited): a mapping with a merge source in inside has its merges
// inlined, an alias child whose target is in inside becomes a resolved copy.
Status DetachSubtreeRefs(const NodePtr& n, const NodeSet& inside, NodeSet& visited);
// Makes the rest of the tree under root independent of subtree: every alias
// from outside into it becomes a resolved copy and every merge from outside
// into it is inlined. Call it before removing or rewriting a subtree that may
// hold anchors used elsewhere (dropping a service, a top-level key, a
// network), so that no alias is left without its anchor. Nothing happens when
// either is null.
Status UnshareSubtree(const NodePtr& root, const NodePtr& subtree);
// MapDelete after unsharing: every own pair of key in n (its key and value
// nodes) is first unshared from root, so that no alias elsewhere is left
// without its anchor. For edits that drop a service, a top-level key or a
// network definition.
Status MapDeleteUnshared(const NodePtr& root, const NodePtr& n, std::string_view key);
// Prepares the service at services->content[valueIndex] (a value position)
// for a write: unshares it from top, replaces it in the services mapping by
// its resolved copy and returns the copy (nullptr when the value is absent).
// The service keeps its key, position, comments and key order.
Result<NodePtr> PrepareServiceForWrite(const NodePtr& top, const NodePtr& services,
                                       std::size_t valueIndex);

// ---- Plain data ----

// Decodes n into plain data with YAML 1.2 core type resolution: mappings to
// objects (keys by text, own keys winning over merged ones), sequences to
// arrays, null/bool/int/float/string scalars to their JSON kinds (an explicit
// "!!str" keeps a string), aliases followed. Fails with "compose is too
// complex" beyond the limits; a recursive alias decodes as an empty object.
Status Decode(const NodePtr& n, nlohmann::json* out);

// Too-complex error, shared by parser, emitter and tree operations.
Error TooComplex();
// Too-large error of the parser.
Error TooLarge();

}  // namespace quorl::yaml
