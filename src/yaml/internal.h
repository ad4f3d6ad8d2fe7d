// Internal to the yaml module: the expansion budget and the recursive copy
// and merge-inlining steps shared by the tree operations, the writer and the
// decoder. Not for other modules.
#pragma once

#include <cstddef>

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

// A new null scalar (empty text, tag "!!null").
NodePtr NullNode();
// cloneResolvedSeen and inlineMerges with a budget and the current depth;
// on failure b.failed is set and the result is unusable.
NodePtr CloneRec(const NodePtr& n, NodeSet& seen, Budget& b, int depth);
// ownedSources: n is a fresh copy whose merge sources nobody else holds.
void InlineRec(const NodePtr& n, NodeSet& seen, Budget& b, int depth, bool ownedSources = false);

}  // namespace quorl::yaml::internal
