// Internal to the manifest module: the bound on how much a manifest may
// expand. The YAML limits count nodes; a short text can still alias one long
// scalar a million times, and every copy the writer or a decoder makes of it
// would be real memory. Manifests come from third-party catalogs, so every
// tree the module expands is measured first.
#pragma once

#include <cstddef>

#include "base/error.h"
#include "yaml/node.h"

namespace quorl::manifest::internal {

// The most bytes a manifest's text and nodes may amount to with every alias
// expanded. Real manifests stay far below it.
inline constexpr std::size_t kMaxExpandedBytes = std::size_t{32} << 20;

// The size of the tree at n with every alias expanded: the bytes of its texts
// and comments plus a fixed charge per node. Adds it to total and fails with
// "compose is too complex" once total exceeds kMaxExpandedBytes.
Status ChargeExpansion(const yaml::NodePtr& n, std::size_t& total);

}  // namespace quorl::manifest::internal
