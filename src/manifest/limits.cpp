#include "manifest/limits.h"

#include <algorithm>
#include <unordered_map>

namespace quorl::manifest::internal {
namespace {

// What one node costs beyond its text: enough that a tree of many empty
// nodes counts too.
constexpr std::size_t kPerNode = 64;
constexpr std::size_t kOver = kMaxExpandedBytes + 1;

std::size_t add(std::size_t a, std::size_t b) { return std::min(a + b, kOver); }

class Measure {
 public:
  std::size_t size(const yaml::NodePtr& n, int depth) {
    if (!n) return 0;
    if (depth > yaml::kMaxDepth) return kOver;
    if (n->IsAlias()) {
      yaml::NodePtr t = yaml::Deref(n);
      if (!t || t->IsAlias()) return kPerNode;
      return add(kPerNode, size(t, depth + 1));
    }
    // Aliases only reach anchored nodes: those are measured once.
    bool anchored = !n->anchor.empty();
    if (anchored) {
      auto it = memo_.find(n.get());
      if (it != memo_.end()) return it->second;
    }
    if (!active_.insert(n.get()).second) return kPerNode;  // an alias into its own ancestor
    std::size_t s = kPerNode + n->value.size() + n->headComment.size() + n->lineComment.size() +
                    n->footComment.size();
    for (const auto& c : n->content) {
      s = add(s, size(c, depth + 1));
      if (s >= kOver) break;
    }
    active_.erase(n.get());
    if (anchored) memo_[n.get()] = s;
    return s;
  }

 private:
  std::unordered_map<const yaml::Node*, std::size_t> memo_;
  yaml::NodeSet active_;
};

}  // namespace

Status ChargeExpansion(const yaml::NodePtr& n, std::size_t& total) {
  Measure m;
  total = add(total, m.size(n, 0));
  if (total > kMaxExpandedBytes) return Fail(yaml::TooComplex());
  return Ok();
}

}  // namespace quorl::manifest::internal
