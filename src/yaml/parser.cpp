#include "yaml/parser.h"

#include <yaml.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory_resource>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "yaml/internal.h"
#include "yaml/resolve.h"

namespace quorl::yaml {
namespace {

// libyaml counts positions in characters; comments are cut out of the bytes.
// A text is mostly ASCII: only its multi-byte characters are listed, each
// with the extra bytes of all of them up to it.
class Offsets {
 public:
  Offsets(std::string_view text, std::size_t base) : size_(text.size()), base_(base) {
    std::size_t extra = 0;
    for (std::size_t i = base; i < text.size(); ++i) {
      auto c = static_cast<unsigned char>(text[i]);
      if (c < 0xC0) continue;  // ASCII, or a continuation byte
      std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      wide_.push_back({i - base - extra, extra + len - 1});
      extra += len - 1;
    }
  }
  std::size_t Byte(std::size_t charIndex) const {
    std::size_t extra = 0;
    if (!wide_.empty()) {
      // The last multi-byte character before charIndex.
      auto it = std::lower_bound(wide_.begin(), wide_.end(), charIndex,
                                 [](const Wide& w, std::size_t c) { return w.charIndex < c; });
      if (it != wide_.begin()) extra = std::prev(it)->extraAfter;
    }
    return std::min(base_ + charIndex + extra, size_);
  }

 private:
  struct Wide {
    std::size_t charIndex;   // of the character
    std::size_t extraAfter;  // extra bytes of it and every one before it
  };
  std::size_t size_;
  std::size_t base_;
  std::vector<Wide> wide_;
};

std::string shortTag(const char* tag) {
  std::string_view t(tag);
  constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
  if (t.starts_with(kPrefix)) return "!!" + std::string(t.substr(kPrefix.size()));
  return std::string(t);
}

// Nodes of one parse come from one arena: a parse makes tens of thousands of
// small nodes, and most die together. Each node's control block keeps the
// arena alive, so nodes may outlive the tree and move to other trees; the
// memory returns when the last of them is gone.
// Keeps the large blocks of finished arenas for the next parse: fresh
// memory costs page faults and cache misses on every node. Any thread.
class BlockCache : public std::pmr::memory_resource {
 public:
  static BlockCache& Get() {
    static BlockCache* cache = new BlockCache();  // never destroyed: arenas may outlive main
    return *cache;
  }

 private:
  static constexpr std::size_t kMaxCached = 64u << 20;
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (std::size_t i = 0; i < blocks_.size(); ++i) {
        if (blocks_[i].second == bytes) {
          void* p = blocks_[i].first;
          cached_ -= bytes;
          blocks_[i] = blocks_.back();
          blocks_.pop_back();
          return p;
        }
      }
    }
    return ::operator new(bytes, std::align_val_t(std::max(align, alignof(std::max_align_t))));
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cached_ + bytes <= kMaxCached) {
        blocks_.emplace_back(p, bytes);
        cached_ += bytes;
        return;
      }
    }
    ::operator delete(p, std::align_val_t(std::max(align, alignof(std::max_align_t))));
  }
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override {
    return this == &o;
  }

  std::mutex mu_;  // guards blocks_ and cached_
  std::vector<std::pair<void*, std::size_t>> blocks_;
  std::size_t cached_ = 0;
};

// Lives while its builder or any node made in it does: each node's control
// block counts once, from its allocation to its release.
struct Arena {
  std::pmr::monotonic_buffer_resource resource;
  std::atomic<std::size_t> users{1};  // the builder's
  explicit Arena(std::size_t initial) : resource(initial, &BlockCache::Get()) {}
  void* Allocate(std::size_t size, std::size_t align) {
    users.fetch_add(1, std::memory_order_relaxed);
    return resource.allocate(size, align);
  }
  void Release() {
    if (users.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

template <typename T>
struct ArenaAllocator {
  using value_type = T;
  Arena* arena;
  explicit ArenaAllocator(Arena* a) : arena(a) {}
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U>& o) : arena(o.arena) {}  // NOLINT: rebinding
  T* allocate(std::size_t n) { return static_cast<T*>(arena->Allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T*, std::size_t) { arena->Release(); }
  template <typename U>
  bool operator==(const ArenaAllocator<U>& o) const {
    return arena == o.arena;
  }
};

// The document node keeps every anchored node of the parse alive: an edit
// that drops an anchored node (inlining the merge list that defined it, say)
// then leaves the aliases to it writable as copies instead of dangling.
struct DocumentNode : Node {
  std::vector<NodePtr> anchored;
  // What the writer needs of the text; it finds it again by the serial.
  std::shared_ptr<internal::Source> source;
};

struct Frame {
  NodePtr node;
  std::uint32_t id = 0;  // the node's number in the source record
  int column;  // 0-based column where the node began
  bool block;
  std::size_t startExpanded = 0;  // Builder::expanded_ when the node began
  int height = 0;                 // of the resolved subtree so far
};

struct PendingLine {
  std::string text;  // empty for a blank line
  int column;
};

class Builder {
 public:
  explicit Builder(std::string_view text, std::size_t base)
      : text_(text),
        base_(base),
        offsets_(text, base),
        arena_(new Arena(std::max<std::size_t>(4096, text.size() * 3))) {
    doc_ = std::make_shared<DocumentNode>();
    doc_->kind = Kind::kDocument;
    src_ = internal::NewSource();
    doc_->source = src_;
    doc_->origin = src_->serial << 32;
    src_->nodes.reserve(text.size() / 12 + 16);
    internal::SourceNode d;
    d.begin = static_cast<std::uint32_t>(base);
    d.end = static_cast<std::uint32_t>(text.size());
    d.kind = Kind::kDocument;
    src_->nodes.push_back(d);
  }

  ~Builder() { arena_->Release(); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  Result<NodePtr> Run();

 private:
  Status event(const yaml_event_t& ev);
  Status startNode(const yaml_event_t& ev, NodePtr n);
  Status finishNode(const Node* anchored, std::size_t startExpanded, int height);
  void voteLayout(const NodePtr& n, int column, bool flow);
  Status checkKeys(const Node& m);
  void finishSource();
  void scanTo(std::size_t end);
  void attachPending(const NodePtr& n, int column, bool top);
  std::string joinLines(std::size_t from, std::size_t to) const;
  // "line L, column C" of a byte offset into the text (columns count
  // characters, as libyaml's marks do).
  std::string lineAndColumn(std::size_t offset) const {
    offset = std::min(offset, text_.size());
    std::size_t line = 1;
    std::size_t ls = base_;
    for (std::size_t i = base_; i < offset; ++i) {
      if (text_[i] == '\n') {
        ++line;
        ls = i + 1;
      }
    }
    std::size_t column = 1;
    for (std::size_t i = std::max(ls, base_); i < offset; ++i) {
      column += (static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80;
    }
    return fmt::format("line {}, column {}", line, column);
  }
  static std::string position(const yaml_mark_t& m) {
    return fmt::format("line {}, column {}", m.line + 1, m.column + 1);
  }
  // True when the block scalar starting at byte start has the "+" indicator.
  bool keepChomping(std::size_t start) const {
    std::size_t eol = text_.find('\n', start);
    std::string_view header =
        text_.substr(start, eol == std::string_view::npos ? eol : eol - start);
    std::size_t ind = header.find_first_of("|>");
    if (ind == std::string_view::npos) return false;
    for (std::size_t k = ind + 1; k < header.size() && header[k] != ' ' && header[k] != '#'; ++k) {
      if (header[k] == '+') return true;
    }
    return false;
  }

  NodePtr newNode(Kind kind) {
    auto n = std::allocate_shared<Node>(ArenaAllocator<Node>(arena_));
    n->kind = kind;
    return n;
  }

  std::string_view text_;
  std::size_t base_;
  Offsets offsets_;
  Arena* arena_;
  std::shared_ptr<DocumentNode> doc_;
  std::shared_ptr<internal::Source> src_;
  // Votes for the layout: indentation of a mapping and of a sequence under
  // a key, by width.
  std::array<int, 17> stepVotes_{};
  std::array<int, 17> seqVotes_{};
  std::vector<Frame> stack_;
  std::unordered_map<std::string, NodePtr> anchors_;
  int documents_ = 0;
  // What resolving every alias would make: the node count so far, and for
  // each anchored node that is complete, its resolved size and height.
  // Hostile texts ("billion laughs") fail here, before any copy is made.
  std::size_t expanded_ = 0;
  std::unordered_map<const Node*, std::pair<std::size_t, int>> measured_;

  std::size_t scanned_ = 0;  // bytes before this are scanned for comments
  NodePtr lastEnded_;        // the last scalar, alias or flow collection that ended
  std::size_t lastEndedByte_ = 0;
  std::vector<PendingLine> pending_;
  // Block collections closed since the last node began, innermost first.
  std::vector<Frame> closed_;
};

bool isBlankByte(char c) { return c == ' ' || c == '\t' || c == '\r'; }

void Builder::scanTo(std::size_t end) {
  end = std::min(end, text_.size());
  std::size_t i = scanned_;
  if (i == base_) {
    // The first line has no line feed before it to look from.
    std::size_t k = i;
    while (k < end && isBlankByte(text_[k])) ++k;
    if (k < end && text_[k] == '\n') pending_.push_back({std::string(), 0});
  }
  while (i < end) {
    char c = text_[i];
    if (c == '#' && (i == 0 || isBlankByte(text_[i - 1]) || text_[i - 1] == '\n')) {
      // A comment ends at a line break: a line feed or a lone carriage return.
      std::size_t e = i;
      while (e < end && text_[e] != '\n' && text_[e] != '\r') ++e;
      std::size_t t = e;
      while (t > i && isBlankByte(text_[t - 1])) --t;
      std::string comment(text_.substr(i, t - i));
      std::size_t ls = i;
      while (ls > base_ && text_[ls - 1] != '\n' && text_[ls - 1] != '\r') --ls;
      bool ownLine = true;
      for (std::size_t k = ls; k < i; ++k) {
        if (!isBlankByte(text_[k])) {
          ownLine = false;
          break;
        }
      }
      bool sameLineAsEnded =
          lastEnded_ && lastEndedByte_ <= i &&
          std::memchr(text_.data() + lastEndedByte_, '\n', i - lastEndedByte_) == nullptr;
      if (!ownLine && sameLineAsEnded) {
        std::string& lc = lastEnded_->lineComment;
        if (!lc.empty()) lc += ' ';
        lc += comment;
      } else {
        pending_.push_back({std::move(comment), static_cast<int>(i - ls)});
      }
      i = e;
      continue;
    }
    if (c == '\n') {
      std::size_t k = i + 1;
      while (k < end && isBlankByte(text_[k])) ++k;
      if (k < end && text_[k] == '\n') pending_.push_back({std::string(), 0});
    }
    ++i;
  }
  scanned_ = std::max(scanned_, end);
}

std::string Builder::joinLines(std::size_t from, std::size_t to) const {
  bool allBlank = true;
  for (std::size_t i = from; i < to; ++i) allBlank = allBlank && pending_[i].text.empty();
  // Only blank lines: one line feed per line, so that one blank line is not
  // mistaken for no comment.
  if (allBlank) return std::string(to - from, '\n');
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += pending_[i].text;
  }
  return out;
}

void appendComment(std::string& dst, const std::string& add) {
  if (add.empty()) return;
  if (!dst.empty()) dst += '\n';
  dst += add;
}

// Attaches the pending comment lines before node n (nullptr: the end of the
// text). Leading comments that stand deeper than nextColumn go to the foot of
// the innermost block collection closed since the last node that holds them
// (the top node's foot is the document's); the rest is n's head comment, or
// the document's foot at the end.
void Builder::attachPending(const NodePtr& n, int nextColumn, bool top) {
  std::size_t i = 0;
  // Foot comments of collections that just closed.
  std::size_t blanksFrom = 0;
  bool inBlanks = false;
  while (i < pending_.size()) {
    const PendingLine& l = pending_[i];
    if (l.text.empty()) {
      if (!inBlanks) blanksFrom = i;
      inBlanks = true;
      ++i;
      continue;
    }
    if (l.column <= nextColumn) break;
    const Frame* owner = nullptr;
    for (const Frame& f : closed_) {
      if (f.column <= l.column) {
        owner = &f;
        break;
      }
    }
    if (!owner) break;
    bool isTop = !doc_->content.empty() && owner->node == doc_->content.front();
    NodePtr target = isTop ? doc_ : owner->node;
    std::size_t from = inBlanks ? blanksFrom : i;
    appendComment(target->footComment, joinLines(from, i + 1));
    inBlanks = false;
    ++i;
  }
  if (inBlanks) i = blanksFrom;
  std::size_t end = pending_.size();
  if (n) {
    if (top) {
      // A header block separated from the first node by a blank line belongs
      // to the document.
      std::size_t lastBlank = end;
      for (std::size_t k = i; k < end; ++k) {
        if (pending_[k].text.empty()) lastBlank = k;
      }
      if (lastBlank != end) {
        appendComment(doc_->headComment, joinLines(i, lastBlank + 1));
        i = lastBlank + 1;
      }
    }
    appendComment(n->headComment, joinLines(i, end));
  } else {
    // End of the text: what is left is the document's foot; trailing blank
    // lines are dropped.
    while (end > i && pending_[end - 1].text.empty()) --end;
    appendComment(doc_->footComment, joinLines(i, end));
  }
  pending_.clear();
  closed_.clear();
}

Status Builder::startNode(const yaml_event_t& ev, NodePtr n) {
  n->line = static_cast<int>(ev.start_mark.line) + 1;
  n->column = static_cast<int>(ev.start_mark.column) + 1;
  const Frame* parent = stack_.empty() ? nullptr : &stack_.back();
  int nextColumn = static_cast<int>(ev.start_mark.column);
  if (parent && parent->block && parent->node->kind == Kind::kSequence) nextColumn = parent->column;
  // An explicit key ("? {a: 1}") begins after its indicator, at the
  // mapping's own column.
  if (parent && parent->block && parent->node->kind == Kind::kMapping &&
      parent->node->content.size() % 2 == 0) {
    nextColumn = std::min(nextColumn, parent->column);
  }
  bool top = !parent;
  {
    internal::SourceNode rec;
    rec.begin = static_cast<std::uint32_t>(offsets_.Byte(ev.start_mark.index));
    rec.end = static_cast<std::uint32_t>(offsets_.Byte(ev.end_mark.index));
    rec.kind = n->kind;
    rec.style = n->style;
    n->origin = (src_->serial << 32) | src_->nodes.size();
    src_->nodes.push_back(rec);
  }
  if (!pending_.empty() || !closed_.empty()) {
    if (top) {
      attachPending(n, -1, true);
    } else {
      attachPending(n, nextColumn, false);
    }
  }
  if (top) {
    doc_->content.push_back(n);
  } else {
    parent->node->content.push_back(n);
  }
  return Ok();
}

// Records a finished node (or alias) of the given resolved height: checks the
// limits, remembers an anchored node's measure and raises its parent's height.
Status Builder::finishNode(const Node* anchored, std::size_t startExpanded, int height) {
  if (src_->nodes.size() > kMaxNodes) return Fail(TooLarge());
  if (expanded_ > kMaxExpandedNodes || stack_.size() + height > kMaxDepth) {
    return Fail(TooComplex());
  }
  if (anchored && !anchored->anchor.empty()) {
    measured_[anchored] = {expanded_ - startExpanded, height};
  }
  if (!stack_.empty()) stack_.back().height = std::max(stack_.back().height, height + 1);
  return Ok();
}

// A mapping may say a key once: readers disagree on which of two values
// counts (the first for lookups here, the last for other compose tools).
// Merge keys may repeat; each adds its source.
Status Builder::checkKeys(const Node& m) {
  std::size_t pairs = m.content.size() / 2;
  auto keyText = [&](std::size_t j) -> const std::string* {
    const Node& k = *m.content[2 * j];
    if (k.kind != Kind::kScalar || IsMergeKey(k)) return nullptr;
    return &k.value;
  };
  auto duplicate = [&](std::size_t j) {
    const Node& k = *m.content[2 * j];
    return Failf("line {}, column {}: duplicate key \"{}\"", k.line, k.column, k.value);
  };
  if (pairs <= 16) {
    for (std::size_t j = 1; j < pairs; ++j) {
      const std::string* t = keyText(j);
      if (!t) continue;
      for (std::size_t i = 0; i < j; ++i) {
        const std::string* u = keyText(i);
        if (u && *u == *t) return duplicate(j);
      }
    }
    return Ok();
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(pairs);
  for (std::size_t j = 0; j < pairs; ++j) {
    const std::string* t = keyText(j);
    if (t && !seen.insert(*t).second) return duplicate(j);
  }
  return Ok();
}

// A block collection that is the value of a block mapping's pair votes for
// the indentation the file uses under a key.
void Builder::voteLayout(const NodePtr& n, int column, bool flow) {
  if (flow || stack_.empty()) return;
  const Frame& p = stack_.back();
  // n is already in its parent's content: a value makes the count even.
  if (!p.block || p.node->kind != Kind::kMapping || p.node->content.size() % 2 == 1) return;
  int d = column - p.column;
  if (d < 0 || d > 16) return;
  if (n->kind == Kind::kMapping) {
    if (d > 0) ++stepVotes_[static_cast<std::size_t>(d)];
  } else {
    ++seqVotes_[static_cast<std::size_t>(d)];
  }
}

// Fills in what is known only at the end: the counts and hashes of every
// node (comments attach late), and the layout.
void Builder::finishSource() {
  // Nodes are numbered in pre-order, the order of this walk.
  std::vector<const Node*> stack{doc_.get()};
  std::uint32_t id = 0;
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (internal::Source::Id(*n) == id && id < src_->nodes.size()) {
      internal::SourceNode& rec = src_->nodes[id];
      rec.hash = internal::NodeHash(*n);
      rec.anchored = !n->anchor.empty();
    }
    ++id;
    for (auto it = n->content.rbegin(); it != n->content.rend(); ++it) stack.push_back(it->get());
  }
  src_->nodes[0].size = static_cast<std::uint32_t>(src_->nodes.size());
  auto best = [](const std::array<int, 17>& votes, int fallback) {
    int pick = fallback;
    int most = 0;
    for (std::size_t i = 0; i < votes.size(); ++i) {
      if (votes[i] > most) {
        most = votes[i];
        pick = static_cast<int>(i);
      }
    }
    return pick;
  };
  internal::Layout& l = src_->layout;
  l.step = best(stepVotes_, 2);
  l.seqOffset = best(seqVotes_, l.step);
  std::size_t nl = text_.find('\n');
  l.crlf = nl != std::string_view::npos && nl > 0 && text_[nl - 1] == '\r';
  src_->text.assign(text_.data(), text_.size());
  src_->base = base_;
}

Status Builder::event(const yaml_event_t& ev) {
  std::size_t startByte = offsets_.Byte(ev.start_mark.index);
  std::size_t endByte = offsets_.Byte(ev.end_mark.index);
  switch (ev.type) {
    case YAML_DOCUMENT_START_EVENT:
      if (++documents_ > 1) return Fail("more than one YAML document in the text");
      return Ok();
    case YAML_SCALAR_EVENT: {
      scanTo(startByte);
      NodePtr n = newNode(Kind::kScalar);
      n->value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
      switch (ev.data.scalar.style) {
        case YAML_SINGLE_QUOTED_SCALAR_STYLE:
          n->style = Style::kSingleQuoted;
          break;
        case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
          n->style = Style::kDoubleQuoted;
          break;
        case YAML_LITERAL_SCALAR_STYLE:
          n->style = Style::kLiteral;
          break;
        case YAML_FOLDED_SCALAR_STYLE:
          n->style = Style::kFolded;
          break;
        default:
          n->style = Style::kPlain;
          break;
      }
      const char* tag = reinterpret_cast<const char*>(ev.data.scalar.tag);
      if (tag && std::strcmp(tag, "!") != 0) {
        n->tag = shortTag(tag);
        n->explicitTag = true;
      } else if (n->style == Style::kPlain && !tag) {
        // The type under YAML 1.2; a string there that YAML 1.1 reads as
        // another type keeps that type, so the writer leaves it as written.
        std::string_view t = Resolve12(n->value);
        if (t == kStrTag) t = Resolve11(n->value);
        n->tag = t;
      } else {
        n->tag = kStrTag;
      }
      if (ev.data.scalar.anchor) {
        n->anchor = reinterpret_cast<const char*>(ev.data.scalar.anchor);
        anchors_[n->anchor] = n;
        doc_->anchored.push_back(n);
      }
      QUORL_RETURN_IF_ERROR(startNode(ev, n));
      expanded_ += 1;
      QUORL_RETURN_IF_ERROR(finishNode(n.get(), expanded_ - 1, 0));
      if (n->style == Style::kLiteral || n->style == Style::kFolded) {
        // A comment on the header line ("key: |  # note") lies inside the
        // scalar's span.
        std::size_t eol = text_.find('\n', startByte);
        if (eol != std::string_view::npos && eol < endByte) {
          for (std::size_t k = startByte + 1; k < eol; ++k) {
            if (text_[k] == '#' && isBlankByte(text_[k - 1])) {
              std::size_t t = eol;
              while (t > k && isBlankByte(text_[t - 1])) --t;
              n->lineComment = std::string(text_.substr(k, t - k));
              break;
            }
          }
        }
      }
      std::size_t contentEnd = endByte;
      std::size_t recordEnd = endByte;
      if (n->style == Style::kLiteral || n->style == Style::kFolded) {
        if (!keepChomping(startByte)) {
          // The scanner hands trailing blank lines to a clipped or stripped
          // block scalar; they are layout before the next node.
          std::size_t k = endByte;
          while (k > startByte && (isBlankByte(text_[k - 1]) || text_[k - 1] == '\n')) --k;
          std::size_t nl = text_.find('\n', k);
          if (nl != std::string_view::npos && nl < endByte) contentEnd = nl;
          recordEnd = contentEnd;
        } else {
          // The end mark may stand in the indentation of the next line.
          std::size_t k = endByte;
          while (k > startByte && isBlankByte(text_[k - 1])) --k;
          if (k > startByte && text_[k - 1] == '\n') recordEnd = k - 1;
        }
      }
      src_->nodes[internal::Source::Id(*n)].end = static_cast<std::uint32_t>(recordEnd);
      scanned_ = std::max(scanned_, contentEnd);
      lastEnded_ = n;
      lastEndedByte_ = contentEnd;
      return Ok();
    }
    case YAML_ALIAS_EVENT: {
      scanTo(startByte);
      std::string name = reinterpret_cast<const char*>(ev.data.alias.anchor);
      auto it = anchors_.find(name);
      if (it == anchors_.end()) {
        return Failf("{}: unknown anchor '{}' referenced", position(ev.start_mark), name);
      }
      NodePtr n = newNode(Kind::kAlias);
      n->target = it->second;
      auto m = measured_.find(it->second.get());
      if (m == measured_.end()) {
        // The anchored node is still open: it would contain itself.
        return Failf("{}: alias *{} refers to a node that contains it", position(ev.start_mark),
                     name);
      }
      auto [size, height] = m->second;
      expanded_ += size;
      QUORL_RETURN_IF_ERROR(finishNode(nullptr, 0, height));
      QUORL_RETURN_IF_ERROR(startNode(ev, n));
      scanned_ = std::max(scanned_, endByte);
      lastEnded_ = n;
      lastEndedByte_ = endByte;
      return Ok();
    }
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT: {
      scanTo(startByte);
      bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
      NodePtr n = newNode(seq ? Kind::kSequence : Kind::kMapping);
      const yaml_char_t* tagp = seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag;
      const yaml_char_t* anchorp =
          seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor;
      bool flow = seq ? ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                      : ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
      n->style = flow ? Style::kFlow : Style::kPlain;
      const char* tag = reinterpret_cast<const char*>(tagp);
      if (tag && std::strcmp(tag, "!") != 0) {
        n->tag = shortTag(tag);
        n->explicitTag = true;
      } else {
        n->tag = seq ? kSeqTag : kMapTag;
      }
      if (anchorp) {
        n->anchor = reinterpret_cast<const char*>(anchorp);
        anchors_[n->anchor] = n;
        doc_->anchored.push_back(n);
      }
      QUORL_RETURN_IF_ERROR(startNode(ev, n));
      if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) return Fail(TooComplex());
      // A block collection's column is that of its first entry, which is
      // where its end mark stands; its start mark may be on a tag or anchor.
      int column = static_cast<int>(flow ? ev.start_mark.column : ev.end_mark.column);
      // An indentless sequence's end mark stands after its first "-"; its
      // start mark, without properties, on it.
      voteLayout(n, seq && !anchorp && !tagp ? static_cast<int>(ev.start_mark.column) : column,
                 flow);
      stack_.push_back({n, internal::Source::Id(*n), column, !flow, expanded_, 0});
      expanded_ += 1;
      scanTo(endByte);
      return Ok();
    }
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT: {
      scanTo(endByte);
      Frame f = stack_.back();
      if (f.node->kind == Kind::kMapping) QUORL_RETURN_IF_ERROR(checkKeys(*f.node));
      stack_.pop_back();
      {
        internal::SourceNode& rec = src_->nodes[f.id];
        rec.size = static_cast<std::uint32_t>(src_->nodes.size() - f.id);
        if (!f.block) {
          rec.end = static_cast<std::uint32_t>(endByte);
        } else if (!f.node->content.empty()) {
          rec.end = src_->nodes[internal::Source::Id(*f.node->content.back())].end;
        }
      }
      QUORL_RETURN_IF_ERROR(finishNode(f.node.get(), f.startExpanded, f.height));
      if (f.block) {
        closed_.push_back(f);
      } else {
        lastEnded_ = f.node;
        lastEndedByte_ = endByte;
      }
      return Ok();
    }
    default:
      return Ok();
  }
}

Result<NodePtr> Builder::Run() {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return Fail("cannot initialise the YAML parser");
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text_.data()),
                               text_.size());
  scanned_ = base_;
  Status status;
  for (;;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&parser, &ev)) {
      std::string msg = parser.problem ? parser.problem : "unknown error";
      if (parser.problem_value != -1 && parser.error == YAML_READER_ERROR) {
        msg = fmt::format("{}: #{:X}", msg, parser.problem_value);
      }
      std::string where = fmt::format("line {}, column {}", parser.problem_mark.line + 1,
                                      parser.problem_mark.column + 1);
      if (parser.error == YAML_READER_ERROR) where = lineAndColumn(parser.problem_offset);
      std::string full = fmt::format("{}: {}", where, msg);
      if (parser.context) {
        full += fmt::format(" ({} at line {}, column {})", parser.context,
                            parser.context_mark.line + 1, parser.context_mark.column + 1);
      }
      status = Fail(std::move(full));
      break;
    }
    bool end = ev.type == YAML_STREAM_END_EVENT;
    status = event(ev);
    yaml_event_delete(&ev);
    if (!status || end) break;
  }
  yaml_parser_delete(&parser);
  if (!status) return std::unexpected(status.error());
  scanTo(text_.size());
  attachPending(nullptr, -1, false);
  finishSource();
  return doc_;
}

}  // namespace

Result<NodePtr> Parse(std::string_view text) {
  // Checked before anything is built: a tree takes many times its text.
  if (text.size() > kMaxTextBytes) return Fail(TooLarge());
  // Positions are mapped back onto UTF-8 bytes; libyaml would also accept
  // UTF-16 with a byte order mark.
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
    return Fail("text is not UTF-8");
  }
  Builder b(text, text.starts_with("\xEF\xBB\xBF") ? 3 : 0);
  return b.Run();
}

}  // namespace quorl::yaml
