// Internal to the yaml module: the expansion budget and the recursive copy
// and merge-inlining steps shared by the tree operations, the writer and the
// decoder. Not for other modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "yaml/node.h"

namespace quorl::yaml::internal {

// Counts nodes created by one expanding operation; sticky once over.
struct Budget {
  std::size_t nodes = 0;
  bool failed = false;
  bool Take(std::size_t n = 1) {
    nodes += n;
    if (nodes > kMaxExpandedNodes) failed = true;
    return !failed;
  }
};

// What a parse remembers of the text it read, so that a write can copy every
// part an edit left alone. Nodes of the parse are numbered in document order
// (pre-order, the document node 0); Node::origin holds the parse's serial in
// its high half and the node's number in its low half.
struct SourceNode {
  std::uint64_t hash = 0;   // NodeHash as parsed
  std::uint32_t begin = 0;  // first byte of the node, its anchor and tag included
  std::uint32_t end = 0;    // byte after its content (a block scalar: the line
                            // break after its last line, trailing blank lines
                            // left out unless kept with "+")
  std::uint32_t size = 1;   // nodes in its subtree, itself included: its
                            // children are numbered from its own number + 1,
                            // each after the previous one's subtree
  Kind kind = Kind::kScalar;
  Style style = Style::kPlain;
  bool anchored = false;  // the source gave the node an anchor
};

// How the file lays out what it nests: new nodes are written the same way.
struct Layout {
  int step = 2;       // indentation of a mapping under its key
  int seqOffset = 2;  // indentation of a block sequence under its key (0: none)
  bool crlf = false;  // lines end with CR LF
};

struct Source {
  std::uint64_t serial = 0;
  std::string text;
  std::size_t base = 0;  // bytes of a byte order mark before the YAML text
  std::vector<SourceNode> nodes;
  Layout layout;

  // The record of n when n came from this parse, else nullptr.
  const SourceNode* Of(const Node& n) const {
    if (n.origin >> 32 != serial) return nullptr;
    std::uint64_t id = n.origin & 0xffffffffu;
    return id < nodes.size() ? &nodes[id] : nullptr;
  }
  static std::uint32_t Id(const Node& n) { return static_cast<std::uint32_t>(n.origin); }
};

// A new serial for a parse (never 0) and the registry the writer finds a
// document's source in; a source leaves the registry when it is destroyed.
std::shared_ptr<Source> NewSource();
std::shared_ptr<const Source> FindSource(std::uint64_t serial);

// A hash of what a write shows of n itself: kind, style, tag, value, comments,
// and the node an alias stands for. Not its
// anchor (compared on its own) nor its children's content.
std::uint64_t NodeHash(const Node& n);

// A new null scalar (empty text, tag "!!null").
NodePtr NullNode();
// cloneResolvedSeen and inlineMerges with a budget and the current depth;
// on failure b.failed is set and the result is unusable.
// bare: copy no comments (set for everything reached through an alias).
NodePtr CloneRec(const NodePtr& n, NodeSet& seen, Budget& b, int depth, bool bare = false);
// ownedSources: n is a fresh copy whose merge sources nobody else holds.
void InlineRec(const NodePtr& n, NodeSet& seen, Budget& b, int depth, bool ownedSources = false);

}  // namespace quorl::yaml::internal
