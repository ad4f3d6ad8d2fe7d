/*
 * Creates, reads and edits the YAML node tree, and keeps the registry and hashes that let a write
 * match nodes to the text they were parsed from. Lookups follow alias links through Deref and
 * follow merge keys, where a mapping's own keys win over merged ones. CloneRec copies a subtree
 * with aliases resolved and merges inlined, and InlineRec rewrites merge pairs into plain pairs.
 * Both share a Budget and a depth limit, so alias expansion cannot grow without bound. The editing
 * calls unshare before they change a node: other places under the root that reach it through an
 * alias or merge get their own copy first, so an edit shows only where it was made.
 */
#include "yaml/node.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "yaml/internal.h"

namespace quorl::yaml {

// Both errors carry kind kTooLarge; every budget or depth failure in this file is reported as
// TooComplex.
Error TooComplex() { return Error("compose is too complex", ErrorKind::kTooLarge); }
Error TooLarge() { return Error("compose is too large", ErrorKind::kTooLarge); }

// ---- Making nodes ----

NodePtr Scalar(std::string_view text) { return StyledScalar(text, Style::kPlain); }

// Every new scalar gets the string tag whatever its style; Bool and NullNode replace the tag
// afterwards.
NodePtr StyledScalar(std::string_view text, Style style) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kScalar;
  n->style = style;
  n->tag = kStrTag;
  n->value = text;
  return n;
}

NodePtr Bool(bool b) {
  auto n = Scalar(b ? "true" : "false");
  n->tag = kBoolTag;
  return n;
}

NodePtr NewMapping(Style style) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kMapping;
  n->style = style;
  n->tag = kMapTag;
  return n;
}

NodePtr NewSequence(Style style) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kSequence;
  n->style = style;
  n->tag = kSeqTag;
  return n;
}

// The target is held weakly (Deref reads it with lock), so the alias does not keep it alive; some
// other owner must.
NodePtr NewAlias(const NodePtr& target) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kAlias;
  n->target = target;
  return n;
}

// Turns any node, mapping and alias included, into a string scalar in place: its anchor, alias
// target and children are dropped, while anything holding the node itself, aliases to it included,
// now sees the string.
void SetString(Node& n, std::string_view text, Style style) {
  n.kind = Kind::kScalar;
  n.style = style;
  n.tag = kStrTag;
  n.explicitTag = false;
  n.value = text;
  n.anchor.clear();
  n.target.reset();
  n.content.clear();
}

// ---- Reading ----

NodePtr Deref(const NodePtr& n) {
  // Follows at most kMaxAliasHops links. The result is nullptr when a target has expired, and may
  // still be an alias when the chain is longer; callers check for both.
  NodePtr cur = n;
  for (int hop = 0; hop < kMaxAliasHops && cur && cur->kind == Kind::kAlias; ++hop) {
    cur = cur->target.lock();
  }
  return cur;
}

bool IsMergeKey(const Node& key) { return key.value == "<<" || key.tag == kMergeTag; }

bool HasDirectMerge(const Node& mapping) {
  if (mapping.kind != Kind::kMapping) return false;
  // Stepping by two while i + 1 < size reads key-value pairs and ignores a trailing key that has
  // no value; the same loop shape recurs below.
  for (std::size_t i = 0; i + 1 < mapping.content.size(); i += 2) {
    if (IsMergeKey(*mapping.content[i])) return true;
  }
  return false;
}

bool HasAliasElem(const Node& sequence) {
  if (sequence.kind != Kind::kSequence) return false;
  for (const auto& item : sequence.content) {
    if (item->kind == Kind::kAlias) return true;
  }
  return false;
}

// A gone alias target (nullptr) counts as empty, and so does a mapping with no complete pair.
bool IsEmptyMappingNode(const NodePtr& n) {
  NodePtr m = Deref(n);
  return !m || (m->kind == Kind::kMapping && m->content.size() < 2);
}

namespace {

// Declared ahead because key lookup and merge lookup call each other.
NodePtr mapGetRec(const NodePtr& n, std::string_view key, NodeSet* seen, int depth);

// Searches only the merge pairs of n, in order, and the items of a merged sequence in order, so
// the first source that has the key wins. A mapping already in seen is not searched again, which
// ends alias cycles: for a: &x {<<: *x}, the second visit of x returns nullptr. depth counts merge
// levels up to kMaxDepth.
NodePtr lookupMergedRec(const NodePtr& n, std::string_view key, NodeSet* seen, int depth) {
  NodePtr m = Deref(n);
  if (!m || m->kind != Kind::kMapping || depth > kMaxDepth) return nullptr;
  NodeSet local;
  if (!seen) seen = &local;
  if (!seen->insert(m.get()).second) return nullptr;
  for (std::size_t i = 0; i + 1 < m->content.size(); i += 2) {
    if (!IsMergeKey(*m->content[i])) continue;
    NodePtr src = Deref(m->content[i + 1]);
    if (!src) continue;
    if (src->kind == Kind::kSequence) {
      for (const auto& item : src->content) {
        if (NodePtr v = mapGetRec(item, key, seen, depth + 1)) return v;
      }
    } else if (src->kind == Kind::kMapping) {
      if (NodePtr v = mapGetRec(src, key, seen, depth + 1)) return v;
    }
  }
  return nullptr;
}

// A mapping's own pairs are searched before its merges, so an own key shadows a merged one; the
// value comes back with aliases followed.
NodePtr mapGetRec(const NodePtr& n, std::string_view key, NodeSet* seen, int depth) {
  NodePtr m = Deref(n);
  if (!m || m->kind != Kind::kMapping) return nullptr;
  for (std::size_t i = 0; i + 1 < m->content.size(); i += 2) {
    const Node& k = *m->content[i];
    if (IsMergeKey(k)) continue;
    if (k.value == key) return Deref(m->content[i + 1]);
  }
  return lookupMergedRec(m, key, seen, depth);
}

}  // namespace

NodePtr MapGet(const NodePtr& n, std::string_view key) { return mapGetRec(n, key, nullptr, 0); }

// seen collects every mapping whose merges the search followed. A mapping already in it still has
// its own pairs searched, but its merges are not followed again.
NodePtr MapGetSeen(const NodePtr& n, std::string_view key, NodeSet* seen) {
  return mapGetRec(n, key, seen, 0);
}

NodePtr LookupMerged(const NodePtr& n, std::string_view key, NodeSet* seen) {
  return lookupMergedRec(n, key, seen, 0);
}

// Compares keys by text alone, merge keys included, and returns the index of the first match (its
// value sits at index + 1) or -1. The mapping is not dereferenced and merged keys are not seen.
int FindOwnKey(const Node& mapping, std::string_view key) {
  if (mapping.kind != Kind::kMapping) return -1;
  for (std::size_t i = 0; i + 1 < mapping.content.size(); i += 2) {
    if (mapping.content[i]->value == key) return static_cast<int>(i);
  }
  return -1;
}

// n is taken as given, so an alias yields no pairs.
std::vector<std::pair<NodePtr, NodePtr>> Pairs(const NodePtr& n) {
  std::vector<std::pair<NodePtr, NodePtr>> out;
  if (!n || n->kind != Kind::kMapping) return out;
  for (std::size_t i = 0; i + 1 < n->content.size(); i += 2) {
    out.emplace_back(n->content[i], n->content[i + 1]);
  }
  return out;
}

// The view points into the scalar's value and stays valid only while that node lives and its value
// is unchanged; non-scalars and gone targets give an empty view.
std::string_view Text(const NodePtr& n) {
  NodePtr s = Deref(n);
  if (!s || s->kind != Kind::kScalar) return {};
  return s->value;
}

// ---- Copies and merges ----

namespace internal {

namespace {

// Sources by serial. A source removes itself when its document is gone.
struct Registry {
  std::mutex mu;  // guards sources
  // Weak pointers, so the registry never keeps a source alive; the deleter made in NewSource
  // erases the entry.
  std::unordered_map<std::uint64_t, std::weak_ptr<Source>> sources;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: documents may outlive main
  return *r;
}

// Folds v into h; NodeHash uses it for the fields that are not text.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// A quick hash of a text, eight bytes at a time: it tells a changed text
// from the parsed one, and has no need to resist crafted collisions.
std::uint64_t mixText(std::uint64_t h, std::string_view s) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  // The length is mixed in first because a tail shorter than eight bytes is padded with zeros: "a"
  // and "a\0" give the same final word but different lengths.
  h = (h ^ (s.size() + 0x51)) * kMul;
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  return h;
}

}  // namespace

std::shared_ptr<Source> NewSource() {
  // Serials start at 1. A node never parsed has origin 0, whose high half then never matches a
  // source in Source::Of.
  static std::atomic<std::uint64_t> next{1};
  std::uint64_t serial = next.fetch_add(1);
  auto* raw = new Source();
  raw->serial = serial;
  // The deleter runs when the last owner lets go. It erases the registry entry under the mutex
  // before freeing the source.
  std::shared_ptr<Source> src(raw, [](Source* s) {
    {
      Registry& r = registry();
      std::lock_guard<std::mutex> lock(r.mu);
      r.sources.erase(s->serial);
    }
    delete s;
  });
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.sources[serial] = src;
  return src;
}

std::shared_ptr<const Source> FindSource(std::uint64_t serial) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.sources.find(serial);
  // An entry whose source is already being destroyed yields nullptr through lock.
  return it == r.sources.end() ? nullptr : it->second.lock();
}

std::uint64_t NodeHash(const Node& n) {
  // Kind and style form the starting value, and each shown field is then folded in. explicitTag
  // adds 1 or 2, so explicit and implicit tags differ even with the same tag text. An alias adds
  // its target's origin, or the target's address when it has no origin, or 0 when it is gone, so
  // pointing an alias elsewhere changes its hash. Children are left out, so a write compares each
  // node's hash on its own.
  std::uint64_t h = static_cast<std::uint64_t>(n.kind) * 16 + static_cast<std::uint64_t>(n.style);
  h = mix(h, n.explicitTag ? 1 : 2);
  h = mixText(h, n.tag);
  h = mixText(h, n.value);
  h = mixText(h, n.headComment);
  h = mixText(h, n.lineComment);
  h = mixText(h, n.footComment);
  if (n.kind == Kind::kAlias) {
    NodePtr t = n.target.lock();
    h = mix(h, t ? (t->origin ? t->origin : reinterpret_cast<std::uintptr_t>(t.get())) : 0);
  }
  return h;
}

NodePtr NullNode() {
  auto n = Scalar("");
  n->tag = kNullTag;
  return n;
}

// Copies n with every alias replaced by a copy of its target and every merge inlined. Each copied
// node takes one unit of b, and depth counts nesting. Origins are kept, so copied nodes still
// match their parsed records.
NodePtr CloneRec(const NodePtr& n0, NodeSet& seen, Budget& b, int depth, bool bare) {
  if (b.failed) return nullptr;
  // What an alias stands for is copied without the comments written at its
  // anchor: they stay there, once.
  bare = bare || (n0 && n0->kind == Kind::kAlias);
  NodePtr n = Deref(n0);
  // When n0 is set but nothing is behind it, an alias whose target expired becomes a null scalar;
  // a null n0 stays null.
  if (!n) return n0 ? NullNode() : nullptr;        // an alias whose target is gone
  if (n->kind == Kind::kAlias) return NullNode();  // a chain longer than the hops
  if (depth > kMaxDepth || !b.Take()) {
    b.failed = true;
    return nullptr;
  }
  // n is an anchored node whose copy is still in progress higher up, so this is an alias inside
  // its own anchor, and an empty mapping ends the cycle. Nodes the caller put in seen are replaced
  // the same way.
  if (!seen.empty() && seen.contains(n.get())) return NewMapping();
  // Only an anchored node can be reached again through an alias, so only
  // those need to be remembered while their copy is in progress.
  bool track = !n->anchor.empty();
  if (track) seen.insert(n.get());
  auto copy = std::make_shared<Node>();
  copy->kind = n->kind;
  copy->style = n->style;
  copy->tag = n->tag;
  copy->explicitTag = n->explicitTag;
  copy->value = n->value;
  if (!bare) {
    copy->headComment = n->headComment;
    copy->lineComment = n->lineComment;
    copy->footComment = n->footComment;
  }
  copy->line = n->line;
  copy->column = n->column;
  // A copied document gets origin 0, so Source::Of finds no record for it, while the nodes under
  // it keep theirs.
  if (n->kind != Kind::kDocument) copy->origin = n->origin;
  copy->content.reserve(n->content.size());
  for (const auto& child : n->content) {
    NodePtr c = CloneRec(child, seen, b, depth + 1, bare);
    if (b.failed) break;
    // An alias keeps the comments written at its own place.
    if (child->kind == Kind::kAlias) {
      if (!child->headComment.empty()) c->headComment = child->headComment;
      if (!child->lineComment.empty()) c->lineComment = child->lineComment;
    }
    copy->content.push_back(std::move(c));
  }
  // Erased once the children are done, because seen marks only ancestors in progress. A later
  // sibling that aliases the same anchor therefore gets a full copy, not an empty mapping.
  if (track) seen.erase(n.get());
  if (b.failed) return nullptr;
  // Merges are inlined only after the children are copied, and with ownedSources, because those
  // children are fresh copies.
  if (copy->kind == Kind::kMapping && HasDirectMerge(*copy)) {
    InlineRec(copy, seen, b, depth, /*ownedSources=*/true);
  }
  if (b.failed) return nullptr;
  return copy;
}

// Replaces each merge pair of n with the pairs it supplies, in place. Own keys are collected first
// so they win over merged ones wherever they stand: {<<: {a: 1}, a: 2} ends as {a: 2}. Among
// sources, earlier ones win: with <<: [*p, *q] both holding x, x comes from p.
void InlineRec(const NodePtr& n, NodeSet& seen, Budget& b, int depth, bool ownedSources) {
  if (!n || n->kind != Kind::kMapping || b.failed) return;
  std::unordered_set<std::string> keys;
  for (std::size_t i = 0; i + 1 < n->content.size(); i += 2) {
    if (!IsMergeKey(*n->content[i])) keys.insert(n->content[i]->value);
  }
  std::vector<NodePtr> content;
  content.reserve(n->content.size());
  auto addFrom = [&](const NodePtr& src) {
    // Sources of a fresh copy are fresh copies themselves: no aliases, and
    // nobody else holds them, so their pairs can be taken as they are.
    NodePtr copy = ownedSources ? Deref(src) : CloneRec(src, seen, b, depth + 1);
    if (!copy || copy->kind != Kind::kMapping) return;
    for (std::size_t j = 0; j + 1 < copy->content.size(); j += 2) {
      if (keys.insert(copy->content[j]->value).second) {
        content.push_back(copy->content[j]);
        content.push_back(copy->content[j + 1]);
      }
    }
  };
  // Own pairs keep their order; merged pairs are placed where their merge key stood, and the merge
  // pair itself is dropped.
  for (std::size_t i = 0; i + 1 < n->content.size(); i += 2) {
    if (!IsMergeKey(*n->content[i])) {
      content.push_back(n->content[i]);
      content.push_back(n->content[i + 1]);
      continue;
    }
    NodePtr src = Deref(n->content[i + 1]);
    if (!src) continue;
    if (src->kind == Kind::kMapping) {
      addFrom(n->content[i + 1]);  // an alias is copied as one
    } else if (src->kind == Kind::kSequence) {
      for (const auto& item : src->content) addFrom(item);
    }
    // On failure n is left as it was, since content replaces n->content only at the end.
    if (b.failed) return;
  }
  // A trailing key without a value is kept at the end.
  if (n->content.size() % 2 == 1) content.push_back(n->content.back());
  n->content = std::move(content);
}

}  // namespace internal

using internal::Budget;
using internal::CloneRec;
using internal::InlineRec;

Result<NodePtr> CloneResolved(const NodePtr& n) {
  NodeSet seen;
  return CloneResolvedSeen(n, seen);
}

// Nodes the caller put in seen are copied as empty mappings. Each tracked node is erased again
// before CloneRec returns, so seen comes back unchanged.
Result<NodePtr> CloneResolvedSeen(const NodePtr& n, NodeSet& seen) {
  Budget b;
  NodePtr copy = CloneRec(n, seen, b, 0);
  if (b.failed) return Fail(TooComplex());
  return copy;
}

// Merge sources are copied, not taken, so mappings shared through anchors stay untouched; only n's
// own content changes.
Status InlineMerges(const NodePtr& n, NodeSet* seen) {
  NodeSet local;
  Budget b;
  InlineRec(n, seen ? *seen : local, b, 0);
  if (b.failed) return Fail(TooComplex());
  return Ok();
}

// ---- Writing ----

void MapSet(const NodePtr& mapping, std::string_view key, NodePtr value) {
  NodePtr m = Deref(mapping);
  if (!m || m->kind != Kind::kMapping || !value) return;
  int i = FindOwnKey(*m, key);
  if (i >= 0) {
    m->content[i + 1] = std::move(value);
    return;
  }
  m->content.push_back(Scalar(key));
  m->content.push_back(std::move(value));
}

namespace {

// Turns n into an empty-or-kept mapping in place. A sequence's items are
// dropped: read as alternating keys and values they would make up pairs
// nobody wrote.
void makeMapping(Node& n) {
  // A mapping keeps its pairs. The anchor is kept too, so aliases to n now see a mapping.
  if (n.kind != Kind::kMapping) n.content.clear();
  n.kind = Kind::kMapping;
  n.tag = kMapTag;
  n.explicitTag = false;
  n.value.clear();
  n.style = Style::kPlain;
  n.target.reset();
}

}  // namespace

// Returns the mapping stored under key, creating or converting it, ready to be edited. When n is
// not a mapping, a new mapping attached to nothing is returned.
Result<NodePtr> MapEnsure(const NodePtr& n, std::string_view key) {
  NodePtr m = Deref(n);
  if (!m || m->kind != Kind::kMapping) return NewMapping();
  int i = FindOwnKey(*m, key);
  if (i >= 0) {
    NodePtr& v = m->content[i + 1];
    // A value that an alias, a merge or an aliased sequence item ties to other places is replaced
    // by a resolved copy first. Edits to it then do not show at the anchor or the merge source.
    bool shared = v->kind == Kind::kAlias || (v->kind == Kind::kMapping && HasDirectMerge(*v)) ||
                  (v->kind == Kind::kSequence && HasAliasElem(*v));
    if (shared) {
      QUORL_ASSIGN_OR_RETURN(NodePtr copy, CloneResolved(v));
      v = copy ? copy : NewMapping();
    }
    // A scalar or sequence value becomes an empty mapping in place; a mapping keeps its pairs.
    if (v->kind != Kind::kMapping) makeMapping(*v);
    return v;
  }
  // The key comes only from a merge. A bare copy of the merged value is added as an own pair,
  // which from then on shadows the merge, and edits go to the copy.
  if (NodePtr merged = LookupMerged(m, key, nullptr)) {
    // A copy of what a merge supplies: its comments stay at the source.
    NodeSet seen;
    internal::Budget b;
    NodePtr copy = internal::CloneRec(merged, seen, b, 0, /*bare=*/true);
    if (b.failed) return Fail(TooComplex());
    if (!copy) copy = NewMapping();
    if (copy->kind != Kind::kMapping) makeMapping(*copy);
    m->content.push_back(Scalar(key));
    m->content.push_back(copy);
    return copy;
  }
  NodePtr fresh = NewMapping();
  m->content.push_back(Scalar(key));
  m->content.push_back(fresh);
  return fresh;
}

// Removes every own pair with the key. When a merge also supplies the key, merges are inlined
// first, so the merged pair becomes an own pair and is removed too; otherwise the key would still
// be found through the merge.
Status MapDelete(const NodePtr& n, std::string_view key) {
  NodePtr m = Deref(n);
  if (!m || m->kind != Kind::kMapping) return Ok();
  if (LookupMerged(m, key, nullptr)) QUORL_RETURN_IF_ERROR(InlineMerges(m));
  std::vector<NodePtr> kept;
  kept.reserve(m->content.size());
  for (std::size_t i = 0; i + 1 < m->content.size(); i += 2) {
    if (m->content[i]->value == key) continue;
    kept.push_back(m->content[i]);
    kept.push_back(m->content[i + 1]);
  }
  m->content = std::move(kept);
  return Ok();
}

// ---- Unsharing ----

void CollectNodes(const NodePtr& n, NodeSet& set) {
  if (!n) return;
  std::vector<const Node*> stack{n.get()};
  while (!stack.empty()) {
    const Node* cur = stack.back();
    stack.pop_back();
    if (!set.insert(cur).second) continue;
    for (const auto& c : cur->content) stack.push_back(c.get());
  }
}

// True when a merge of the mapping takes from a node in set, either directly or as an item of a
// merged sequence.
bool HasMergeInto(const Node& mapping, const NodeSet& set) {
  if (mapping.kind != Kind::kMapping) return false;
  for (std::size_t i = 0; i + 1 < mapping.content.size(); i += 2) {
    if (!IsMergeKey(*mapping.content[i])) continue;
    NodePtr src = Deref(mapping.content[i + 1]);
    if (!src) continue;
    if (set.contains(src.get())) return true;
    if (src->kind == Kind::kSequence) {
      for (const auto& item : src->content) {
        NodePtr s = Deref(item);
        if (s && set.contains(s.get())) return true;
      }
    }
  }
  return false;
}

namespace {

// Walks n, skipping nodes inside the subtree and nodes already visited. A mapping that merges from
// inside has its merges inlined with copies. An alias whose target is inside is replaced by a
// resolved copy that keeps the alias's own comments.
void detachRec(const NodePtr& n, const NodeSet& inside, NodeSet& visited, Budget& b, int depth) {
  if (!n || b.failed || inside.contains(n.get()) || !visited.insert(n.get()).second) return;
  if (depth > kMaxDepth) {
    b.failed = true;
    return;
  }
  if (n->kind == Kind::kMapping && HasMergeInto(*n, inside)) {
    NodeSet seen;
    InlineRec(n, seen, b, depth);
    if (b.failed) return;
  }
  for (auto& child : n->content) {
    if (child->kind == Kind::kAlias) {
      NodePtr t = Deref(child);
      if (t && inside.contains(t.get())) {
        NodeSet seen;
        NodePtr copy = CloneRec(child, seen, b, depth + 1);
        if (b.failed) return;
        if (!child->headComment.empty()) copy->headComment = child->headComment;
        if (!child->lineComment.empty()) copy->lineComment = child->lineComment;
        child = copy;
      }
      // Neither the fresh copy nor an alias pointing outside is walked further.
      continue;
    }
    detachRec(child, inside, visited, b, depth + 1);
  }
}

}  // namespace

Status DetachSubtreeRefs(const NodePtr& n, const NodeSet& inside, NodeSet& visited) {
  Budget b;
  detachRec(n, inside, visited, b, 0);
  if (b.failed) return Fail(TooComplex());
  return Ok();
}

// Afterwards, changing or removing subtree has no effect elsewhere under root. For a: &x {k: 1}
// and b: *x, unsharing a's value gives b its own {k: 1}.
Status UnshareSubtree(const NodePtr& root, const NodePtr& subtree) {
  if (!root || !subtree) return Ok();
  NodeSet inside;
  CollectNodes(subtree, inside);
  NodeSet visited;
  return DetachSubtreeRefs(root, inside, visited);
}

Status MapDeleteUnshared(const NodePtr& root, const NodePtr& n, std::string_view key) {
  NodePtr m = Deref(n);
  if (!m || m->kind != Kind::kMapping) return Ok();
  // Unsharing may inline merges of m itself, so look the pairs up each time.
  NodeSet done;
  for (;;) {
    NodePtr next;
    for (std::size_t i = 0; i + 1 < m->content.size(); i += 2) {
      if (m->content[i]->value == key && !done.contains(m->content[i].get())) {
        next = m->content[i];
        done.insert(next.get());
        NodeSet inside;
        CollectNodes(next, inside);
        // Both key and value are collected, since an anchor may sit on either.
        CollectNodes(m->content[i + 1], inside);
        NodeSet visited;
        QUORL_RETURN_IF_ERROR(DetachSubtreeRefs(root, inside, visited));
        break;
      }
    }
    if (!next) break;
  }
  return MapDelete(m, key);
}

// valueIndex is a position in the mapping's content, where values sit at odd positions. Nodes
// under top first lose their aliases and merges into the value. The value is then swapped for a
// resolved copy, which is returned for editing. Out-of-range indexes and non-mappings give
// nullptr, not an error.
Result<NodePtr> PrepareServiceForWrite(const NodePtr& top, const NodePtr& services,
                                       std::size_t valueIndex) {
  NodePtr s = Deref(services);
  if (!s || s->kind != Kind::kMapping || valueIndex >= s->content.size()) return nullptr;
  NodePtr value = s->content[valueIndex];
  if (!value) return nullptr;
  QUORL_RETURN_IF_ERROR(UnshareSubtree(top, value));
  QUORL_ASSIGN_OR_RETURN(NodePtr copy, CloneResolved(value));
  if (!copy) return nullptr;
  // An alias's own comments are put on its copy, as CloneRec does for children.
  if (value->kind == Kind::kAlias) {
    if (!value->headComment.empty()) copy->headComment = value->headComment;
    if (!value->lineComment.empty()) copy->lineComment = value->lineComment;
  }
  s->content[valueIndex] = copy;
  return copy;
}

}  // namespace quorl::yaml
