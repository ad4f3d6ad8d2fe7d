#include "yaml/emitter.h"

#include <cctype>
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "yaml/internal.h"
#include "yaml/resolve.h"

namespace quorl::yaml {
namespace {

using internal::Budget;

bool hasText(std::string_view comment) {
  return comment.find_first_not_of('\n') != std::string_view::npos;
}

// True when a comment is attached anywhere in or under n.
bool hasComments(const Node& n, int depth = 0) {
  if (hasText(n.headComment) || !n.lineComment.empty() || hasText(n.footComment)) return true;
  if (depth > kMaxDepth) return false;
  for (const auto& c : n.content) {
    if (hasComments(*c, depth + 1)) return true;
  }
  return false;
}

// Decodes the UTF-8 sequence at s[i] (known valid); returns its length.
std::size_t decode(std::string_view s, std::size_t i, char32_t* cp) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  std::size_t n = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
  char32_t v = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *cp = v;
  return n;
}

class Writer {
 public:
  Writer() = default;
  // A writer of pieces of a parsed document: new nodes follow its layout,
  // and an alias is written as a copy exactly when it is in broken.
  Writer(const internal::Layout& layout, const std::unordered_set<const Node*>* broken)
      : layout_(layout), broken_(broken) {}

  // A pair of a block mapping at indentation ind, head comments included.
  std::string Pair(const NodePtr& k, const NodePtr& v, int ind) {
    out_.clear();
    NodePtr key = effective(k);
    comments(key->headComment, ind);
    indent(ind);
    std::string_view keyLc = writeKey(key, ind, 1);
    valueAfterKey(v, keyLc, ind, 1);
    return take();
  }
  // An item of a block sequence whose "-" stands at ind, head comments
  // included.
  std::string Item(const NodePtr& v0, int ind) {
    out_.clear();
    NodePtr v = effective(v0);
    comments(hoisted(*v), ind);
    indent(ind);
    out_ += '-';
    writeItem(v, ind, 1);
    return take();
  }
  // What follows the ":" of a key at ind (item: the "-" at ind) when v is
  // the value: " text\n", or "\n" and the lines of a block collection. v's
  // own line comment is left out when quietLc.
  std::string After(const NodePtr& v, int ind, bool item, bool quietLc) {
    out_.clear();
    quietLc_ = quietLc ? v.get() : nullptr;
    if (item) {
      writeItem(effective(v), ind, 1);
    } else {
      valueAfterKey(v, {}, ind, 1);
    }
    quietLc_ = nullptr;
    return take();
  }
  const std::optional<Error>& error() const { return err_; }

  Result<std::string> Run(const NodePtr& root) {
    out_.reserve(4096);
    if (!root) return std::string();
    if (root->kind == Kind::kDocument) {
      comments(root->headComment, 0);
      if (!root->content.empty()) top(root->content.front());
      comments(root->footComment, 0);
    } else {
      top(root);
    }
    if (err_) return Fail(*err_);
    return std::move(out_);
  }

 private:
  void fail(Error e) {
    if (!err_) err_ = std::move(e);
  }
  void indent(int n) { out_.append(static_cast<std::size_t>(n), ' '); }

  void comments(std::string_view c, int ind) {
    if (c.empty()) return;
    bool skipBlank = out_.size() == keepEnd_;
    if (!hasText(c)) {
      if (!skipBlank) out_.append(c.size(), '\n');
      return;
    }
    std::size_t start = 0;
    while (start <= c.size()) {
      std::size_t nl = c.find('\n', start);
      std::string_view line = c.substr(start, nl == std::string_view::npos ? nl : nl - start);
      if (line.empty()) {
        // A blank line right after a "|+" scalar would join its text.
        if (!skipBlank) out_ += '\n';
      } else {
        skipBlank = false;
        indent(ind);
        out_ += line;
        out_ += '\n';
      }
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }

  void lineComment(std::string_view a, std::string_view b = {}) {
    if (!a.empty()) {
      out_ += ' ';
      out_ += a;
    }
    if (!b.empty()) {
      out_ += ' ';
      out_ += b;
    }
  }

  // The node to write in place of v: v itself, or for an alias whose anchor
  // is not written before it, a copy of its target.
  NodePtr effective(const NodePtr& v) {
    if (v->kind != Kind::kAlias) return v;
    NodePtr t = v->target.lock();
    if (!t) {
      fail(Error("an alias refers to a node that is no longer in the document"));
      return internal::NullNode();
    }
    if (broken_) {
      if (!broken_->contains(v.get())) return v;
    } else if (!t->anchor.empty()) {
      auto it = bound_.find(t->anchor);
      if (it != bound_.end() && it->second == t.get()) return v;
    }
    NodeSet seen;
    NodePtr copy = internal::CloneRec(v, seen, budget_, 0);
    if (budget_.failed || !copy) {
      fail(TooComplex());
      return internal::NullNode();
    }
    copy->headComment = v->headComment;
    copy->lineComment = v.get() == quietLc_ ? std::string() : v->lineComment;
    return copy;
  }

  // The line comment to write for v (as given, or its stand-in written).
  std::string_view lcOf(const Node& given, const Node& v) const {
    if (&given == quietLc_ || &v == quietLc_) return {};
    return v.lineComment;
  }

  bool isBlock(const Node& n) {
    if (n.kind != Kind::kMapping && n.kind != Kind::kSequence) return false;
    if (n.content.empty()) return false;
    if (n.style != Style::kFlow || hasText(n.footComment)) return true;
    // Comments inside a flow collection need lines of their own; one above
    // or after it does not.
    for (const auto& c : n.content) {
      if (hasComments(*c)) return true;
    }
    return false;
  }

  // Writes "&anchor !tag" (no trailing space); true when anything was written.
  bool props(const Node& n) {
    bool wrote = false;
    if (n.kind != Kind::kAlias && !n.anchor.empty()) {
      out_ += '&';
      out_ += n.anchor;
      bound_[n.anchor] = &n;
      wrote = true;
    }
    if (n.explicitTag && !n.tag.empty()) {
      if (wrote) out_ += ' ';
      std::string_view t = n.tag;
      if (t.starts_with("!!")) {
        out_ += "!!";
        tagText(t.substr(2));
      } else if (t.starts_with("!")) {
        out_ += '!';
        tagText(t.substr(1));
      } else {
        out_ += "!<";
        tagText(t);
        out_ += '>';
      }
      wrote = true;
    }
    return wrote;
  }

  // Tag characters the scanner takes as they are; the rest is %-escaped.
  void tagText(std::string_view t) {
    static constexpr std::string_view kKeep = "-;/?:@&=+$_.~*'()";
    for (char c : t) {
      auto u = static_cast<unsigned char>(c);
      if (std::isalnum(u) || kKeep.find(c) != std::string_view::npos) {
        out_ += c;
      } else {
        out_ += fmt::format("%{:02X}", u);
      }
    }
  }

  bool deep(int depth) {
    if (depth > 2 * kMaxDepth) {
      fail(TooComplex());
      return true;
    }
    return err_.has_value();
  }

  void top(const NodePtr& n0) {
    NodePtr n = effective(n0);
    if (isBlock(*n)) {
      comments(n->headComment, 0);
      if (props(*n)) {
        lineComment(n->lineComment);
        out_ += '\n';
      } else if (!n->lineComment.empty()) {
        out_ += n->lineComment;  // no line of its own to stand on
        out_ += '\n';
      }
      if (n->kind == Kind::kMapping) {
        mapping(*n, 0, false, 1);
      } else {
        sequence(*n, 0, false, 1);
      }
      return;
    }
    comments(n->headComment, 0);
    if (emptyNull(*n)) {
      // A document that holds only an empty value.
      out_ += "---";
      lineComment(n->lineComment);
      out_ += '\n';
      return;
    }
    if (!inlineNode(n, 2, false, false, n->lineComment, 1)) out_ += '\n';
  }

  void mapping(const Node& m, int ind, bool inlineFirst, int depth) {
    if (deep(depth)) return;
    for (std::size_t i = 0; i < m.content.size(); i += 2) {
      NodePtr key = effective(m.content[i]);
      if (!(i == 0 && inlineFirst)) {
        comments(key->headComment, ind);
        indent(ind);
      }
      std::string_view keyLc = writeKey(key, ind, depth);
      const NodePtr* v = i + 1 < m.content.size() ? &m.content[i + 1] : nullptr;
      if (!v) {
        lineComment(keyLc);
        out_ += '\n';
        continue;
      }
      valueAfterKey(*v, keyLc, ind, depth);
      if (err_) return;
    }
    comments(m.footComment, ind);
  }

  // Writes a key and its ":"; returns the key's line comment when it is
  // still to be written after the ":".
  std::string_view writeKey(const NodePtr& k, int ind, int depth) {
    std::size_t start = out_.size();
    if (k->kind == Kind::kAlias) {
      out_ += '*';
      out_ += k->Target()->anchor;
      out_ += " :";
      return k->lineComment;
    }
    if (emptyNull(*k)) {
      // An empty key: "?" with nothing after it keeps its empty text.
      out_ += '?';
      lineComment(k->lineComment);
      out_ += '\n';
      indent(ind);
      out_ += ':';
      return {};
    }
    if (k->kind == Kind::kScalar) {
      if (props(*k)) out_ += ' ';
      scalar(*k, ind + 2, true, {});
      if (out_.size() - start <= 1000) {
        out_ += ':';
        return k->lineComment;
      }
    }
    // A collection or a very long key takes the explicit form.
    std::string keyText = out_.substr(start);
    out_.resize(start);
    out_ += "? ";
    if (k->kind == Kind::kScalar) {
      out_ += keyText;
    } else {
      inlineNode(k, ind + 2, true, true, {}, depth + 1);
    }
    lineComment(k->lineComment);
    out_ += '\n';
    indent(ind);
    out_ += ':';
    return {};
  }

  static bool emptyNull(const Node& n) {
    return n.kind == Kind::kScalar && n.style == Style::kPlain && n.value.empty() &&
           !n.tag.empty() && n.tag != kStrTag && !n.explicitTag && n.anchor.empty();
  }

  void valueAfterKey(const NodePtr& v0, std::string_view keyLc, int ind, int depth) {
    NodePtr v = effective(v0);
    int step = layout_.step;
    if (isBlock(*v)) {
      if (!v->anchor.empty() || v->explicitTag) {
        out_ += ' ';
        props(*v);
      }
      lineComment(keyLc, lcOf(*v0, *v));
      out_ += '\n';
      int inner = ind + (v->kind == Kind::kMapping ? step : layout_.seqOffset);
      comments(v->headComment, inner);
      if (v->kind == Kind::kMapping) {
        mapping(*v, inner, false, depth + 1);
      } else {
        sequence(*v, inner, false, depth + 1);
      }
      return;
    }
    std::string lc(keyLc);
    std::string_view own = lcOf(*v0, *v);
    if (!own.empty()) lc += (lc.empty() ? "" : " ") + std::string(own);
    if (hasText(v->headComment)) {
      out_ += '\n';
      comments(v->headComment, ind + step);
      indent(ind + step);
      if (emptyNull(*v)) {
        out_ += '~';  // an empty value has nothing to stand on its own line
        lineComment(lc);
        out_ += '\n';
        return;
      }
      if (!inlineNode(v, ind + 2 * step, false, false, lc, depth + 1)) out_ += '\n';
      return;
    }
    if (emptyNull(*v)) {
      lineComment(lc);
      out_ += '\n';
      return;
    }
    out_ += ' ';
    if (!inlineNode(v, ind + step, false, false, lc, depth + 1)) out_ += '\n';
  }

  // Comments to write above "- " for item n: its own head comment and, when
  // its first entry continues the dash's line, that entry's.
  std::string hoisted(const Node& n) {
    std::string out = n.headComment;
    if (!isBlock(n) || !inlineFirst(n)) return out;
    const NodePtr& first = n.content.front();
    std::string more;
    if (n.kind == Kind::kMapping) {
      more = first->headComment;
    } else if (first->kind != Kind::kAlias) {
      more = hoisted(*first);
    }
    if (!more.empty()) {
      if (!out.empty()) out += '\n';
      out += more;
    }
    return out;
  }

  bool inlineFirst(const Node& n) const {
    return n.lineComment.empty() && n.anchor.empty() && !n.explicitTag;
  }

  void sequence(const Node& s, int ind, bool inlineFirstItem, int depth) {
    if (deep(depth)) return;
    for (std::size_t j = 0; j < s.content.size(); ++j) {
      NodePtr item = effective(s.content[j]);
      if (!(j == 0 && inlineFirstItem)) {
        comments(hoisted(*item), ind);
        indent(ind);
      }
      out_ += '-';
      writeItem(item, ind, depth);
      if (err_) return;
    }
    comments(s.footComment, ind);
  }

  void writeItem(const NodePtr& v, int ind, int depth) {
    if (isBlock(*v)) {
      if (!inlineFirst(*v)) {
        if (!v->anchor.empty() || v->explicitTag) {
          out_ += ' ';
          props(*v);
        }
        lineComment(lcOf(*v, *v));
        out_ += '\n';
        if (v->kind == Kind::kMapping) {
          mapping(*v, ind + 2, false, depth + 1);
        } else {
          sequence(*v, ind + 2, false, depth + 1);
        }
        return;
      }
      out_ += ' ';
      if (v->kind == Kind::kMapping) {
        mapping(*v, ind + 2, true, depth + 1);
      } else {
        sequence(*v, ind + 2, true, depth + 1);
      }
      return;
    }
    if (emptyNull(*v)) {
      lineComment(lcOf(*v, *v));
      out_ += '\n';
      return;
    }
    out_ += ' ';
    if (!inlineNode(v, ind + 2, false, false, lcOf(*v, *v), depth + 1)) out_ += '\n';
  }

  // Writes v on the current line: properties, then an alias, a scalar or a
  // flow collection, then lc. Returns true when the line was ended already
  // (a block scalar ends its own lines).
  bool inlineNode(const NodePtr& v0, int contInd, bool flow, bool key, std::string_view lc,
                  int depth) {
    if (deep(depth)) return false;
    NodePtr v = effective(v0);
    if (v->kind == Kind::kAlias) {
      out_ += '*';
      out_ += v->Target()->anchor;
      if (key) out_ += ' ';
      lineComment(lc);
      return false;
    }
    if (props(*v)) out_ += ' ';
    if (v->kind == Kind::kScalar) {
      std::size_t before = out_.size();
      if (scalar(*v, contInd, flow || key, lc)) return true;
      if (out_.size() == before && before > 0 && out_.back() == ' ') out_.pop_back();
      lineComment(lc);
      return false;
    }
    bool isMap = v->kind == Kind::kMapping;
    if (v->content.empty()) {
      out_ += isMap ? "{}" : "[]";
      lineComment(lc);
      return false;
    }
    out_ += isMap ? '{' : '[';
    for (std::size_t i = 0; i < v->content.size(); ++i) {
      if (i > 0) out_ += isMap && i % 2 == 1 ? ": " : ", ";
      bool isKey = isMap && i % 2 == 0;
      NodePtr c = effective(v->content[i]);
      if (isMap && !isKey && emptyNull(*c)) {
        out_.resize(out_.size() - 2);  // "{a, b}": keys without values
        continue;
      }
      inlineNode(c, contInd, true, isKey, {}, depth + 1);
      if (err_) return false;
    }
    if (isMap && v->content.size() % 2 == 1) out_ += ": ~";
    out_ += isMap ? '}' : ']';
    lineComment(lc);
    return false;
  }

  // Writes a scalar in its style where the text allows it. Returns true when
  // it wrote a block scalar (its lines ended, lc on its header line).
  bool scalar(const Node& n, int contInd, bool flowOrKey, std::string_view lc) {
    const std::string& v = n.value;
    if (!ValidUtf8(v)) {
      fail(Error("a string is not valid UTF-8", ErrorKind::kInvalid));
      return false;
    }
    Style style = n.style;
    if (flowOrKey && (style == Style::kLiteral || style == Style::kFolded)) {
      style = Style::kDoubleQuoted;
    }
    bool isStr = n.tag.empty() || n.tag == kStrTag;
    switch (style) {
      case Style::kLiteral:
      case Style::kFolded:
        if (block(v, style == Style::kFolded, contInd, lc)) return true;
        doubleQuoted(v);
        return false;
      case Style::kSingleQuoted:
        if (SingleQuoteSafe(v)) {
          singleQuoted(v);
        } else {
          doubleQuoted(v);
        }
        return false;
      case Style::kDoubleQuoted:
        doubleQuoted(v);
        return false;
      default:
        break;
    }
    if (!isStr) {
      if (v.empty()) {
        // Flow and key positions need something to stand there.
        if (flowOrKey) out_ += n.explicitTag ? "\"\"" : "~";
        return false;
      }
      if (PlainSafe(v, flowOrKey)) {
        out_ += v;
        return false;
      }
      doubleQuoted(v);
      return false;
    }
    bool typeSafe = n.explicitTag || !AmbiguousAsPlain(v);
    if (typeSafe && PlainSafe(v, flowOrKey)) {
      out_ += v;
    } else {
      doubleQuoted(v);
    }
    return false;
  }

  void singleQuoted(std::string_view v) {
    out_ += '\'';
    for (char c : v) {
      if (c == '\'') out_ += '\'';
      out_ += c;
    }
    out_ += '\'';
  }

  void doubleQuoted(std::string_view v) {
    out_ += '"';
    for (std::size_t i = 0; i < v.size();) {
      char32_t cp;
      std::size_t n = decode(v, i, &cp);
      switch (cp) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case 0:
          out_ += "\\0";
          break;
        case 0x85:
          out_ += "\\N";
          break;
        case 0xA0:
          out_ += "\\_";
          break;
        case 0x2028:
          out_ += "\\L";
          break;
        case 0x2029:
          out_ += "\\P";
          break;
        default:
          if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
            out_ += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
          } else if (cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
            out_ += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
          } else {
            out_.append(v.substr(i, n));
          }
      }
      i += n;
    }
    out_ += '"';
  }

  // Writes v as a literal or folded block scalar with its lines at contInd;
  // false (nothing written) when the text cannot be written that way.
  bool block(std::string_view v, bool folded, int contInd, std::string_view lc) {
    if (!Printable(v, true) || v.find('\r') != std::string_view::npos) return false;
    std::size_t t = 0;
    while (t < v.size() && v[v.size() - 1 - t] == '\n') ++t;
    std::string_view body = v.substr(0, v.size() - t);
    if (body.empty()) return false;
    // Split into lines and check what the block forms cannot hold.
    std::vector<std::string_view> lines;
    for (std::size_t s = 0;;) {
      std::size_t nl = body.find('\n', s);
      lines.push_back(body.substr(s, nl == std::string_view::npos ? nl : nl - s));
      if (nl == std::string_view::npos) break;
      s = nl + 1;
    }
    bool firstContent = true;
    for (std::string_view l : lines) {
      if (l.empty()) {
        if (folded && firstContent) return false;
        continue;
      }
      if (l.find_first_not_of(" \t") == std::string_view::npos) return false;
      if (firstContent && (l[0] == ' ' || l[0] == '\t')) return false;
      if (folded && (l[0] == ' ' || l[0] == '\t' || l.back() == ' ' || l.back() == '\t')) {
        return false;
      }
      firstContent = false;
    }
    out_ += folded ? '>' : '|';
    if (t == 0) out_ += '-';
    if (t > 1) out_ += '+';
    lineComment(lc);
    out_ += '\n';
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (folded && i > 0) out_ += '\n';
      if (!lines[i].empty()) {
        indent(contInd);
        out_ += lines[i];
        out_ += '\n';
      } else if (!folded) {
        out_ += '\n';
      }
    }
    for (std::size_t i = 1; i < t; ++i) out_ += '\n';
    if (t > 1) keepEnd_ = out_.size();
    return true;
  }

  std::string take() {
    std::string r = std::move(out_);
    out_.clear();
    keepEnd_ = std::string::npos;
    return r;
  }

  internal::Layout layout_;
  const std::unordered_set<const Node*>* broken_ = nullptr;
  const Node* quietLc_ = nullptr;
  std::string out_;
  std::unordered_map<std::string, const Node*> bound_;
  Budget budget_;
  std::optional<Error> err_;
  std::size_t keepEnd_ = std::string::npos;  // where the last "|+" scalar ended
};

// Writes a parsed document again by copying its source text and changing
// only what edits changed: a node still as parsed keeps its bytes; a changed
// scalar or flow collection is written anew in its place (a line comment
// after it keeps its column); a block collection keeps the text of its
// unchanged entries, loses the lines of removed ones and gets new ones
// written among them with the file's indentation and line endings. When a
// change cannot be placed in the text, the enclosing node is written anew,
// up to the whole document.
class Patcher {
 public:
  explicit Patcher(const internal::Source& src)
      : src_(src), text_(src.text), writer_(src.layout, &broken_) {}

  Result<std::string> Run(const NodePtr& doc) {
    checkAliases(doc);
    if (err_) return Fail(*err_);
    const internal::SourceNode* ds = src_.Of(*doc);
    bool docSame = ds && sameSelf(*doc, *ds) && sameChildren(*doc);
    if (docSame && doc->content.empty()) return std::string(text_);
    if (docSame) {
      Outcome r = patch(*doc->content[0], 0);
      if (err_) return Fail(*err_);
      if (writer_.error()) return Fail(*writer_.error());
      if (r == Outcome::kSame) return std::string(text_);
      if (r == Outcome::kPatched) {
        if (auto out = apply()) return std::move(*out);
      }
    }
    // Nothing of the source can be kept: the document is written anew.
    Writer w(src_.layout, nullptr);
    QUORL_ASSIGN_OR_RETURN(std::string out, w.Run(doc));
    if (src_.layout.crlf) out = crlf(out);
    if (src_.base > 0) out.insert(0, text_.substr(0, src_.base));
    return out;
  }

 private:
  enum class Outcome { kSame, kPatched, kReplace };
  struct Edit {
    std::size_t begin, end;
    std::string text;
  };
  // An entry of a block collection in the source: a pair or an item.
  struct Entry {
    std::uint32_t key = 0;    // mapping: the key's number; sequence: the item's
    std::uint32_t value = 0;  // mapping: the value's number; sequence: the item's
    std::size_t start = 0;    // the key (or "?"), or the item's "-"
    bool clean = false;       // only blanks before start on its line
    std::size_t last = 0;     // end of the entry's content
  };

  // ---- What changed ----

  void checkAliases(const NodePtr& root) {
    std::unordered_map<std::string_view, const Node*> bound;
    std::vector<std::pair<const Node*, int>> stack{{root.get(), 0}};
    while (!stack.empty()) {
      auto [n, depth] = stack.back();
      stack.pop_back();
      if (depth > 2 * kMaxDepth) {
        err_ = TooComplex();
        return;
      }
      if (n->kind == Kind::kAlias) {
        NodePtr t = n->target.lock();
        auto it = t ? bound.find(t->anchor) : bound.end();
        if (!t || t->anchor.empty() || it == bound.end() || it->second != t.get()) {
          broken_.insert(n);
        }
        continue;
      }
      if (!n->anchor.empty()) bound[n->anchor] = n;
      for (auto it = n->content.rbegin(); it != n->content.rend(); ++it) {
        stack.emplace_back(it->get(), depth + 1);
      }
    }
  }

  bool sameSelf(const Node& n, const internal::SourceNode& s) const {
    return n.kind == s.kind && internal::NodeHash(n) == s.hash && sameAnchor(n, s) &&
           !(n.kind == Kind::kAlias && broken_.contains(&n));
  }

  // True when n's children are its parsed children, in their places.
  bool sameChildren(const Node& n) const {
    std::uint32_t id = internal::Source::Id(n);
    std::uint32_t c = id + 1;
    std::uint32_t end = id + src_.nodes[id].size;
    for (const auto& child : n.content) {
      if (c >= end || !src_.Of(*child) || internal::Source::Id(*child) != c) return false;
      c += src_.nodes[c].size;
    }
    return c == end;
  }

  // True when n and everything below it are as parsed.
  bool pristine(const Node& n, int depth) const {
    if (depth > 2 * kMaxDepth) return false;
    const internal::SourceNode* s = src_.Of(n);
    if (!s || !sameSelf(n, *s)) return false;
    std::uint32_t id = internal::Source::Id(n);
    std::uint32_t c = id + 1;
    std::uint32_t end = id + s->size;
    for (const auto& child : n.content) {
      if (c >= end || !src_.Of(*child) || internal::Source::Id(*child) != c) return false;
      if (!pristine(*child, depth + 1)) return false;
      c += src_.nodes[c].size;
    }
    return c == end;
  }

  std::string_view sourceAnchor(const internal::SourceNode& s) const {
    if (!s.anchored) return {};
    std::size_t i = s.begin;
    // Properties: an anchor and a tag in either order.
    for (int k = 0; k < 2 && i < text_.size(); ++k) {
      if (text_[i] == '&') return text_.substr(i + 1, anchorEnd(i) - i - 1);
      while (i < text_.size() && !isBlankOrBreak(text_[i])) ++i;
      while (i < text_.size() && isBlankOrBreak(text_[i])) ++i;
    }
    return {};
  }
  // The end of the anchor token at i ("&name").
  std::size_t anchorEnd(std::size_t i) const {
    std::size_t e = i + 1;
    while (e < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[e])) ||
                                text_[e] == '-' || text_[e] == '_')) {
      ++e;
    }
    return e;
  }
  bool sameAnchor(const Node& n, const internal::SourceNode& s) const {
    if (!s.anchored) return n.anchor.empty();
    return n.anchor == sourceAnchor(s);
  }

  // ---- Positions in the text ----

  static bool isBlank(char c) { return c == ' ' || c == '\t'; }
  static bool isBlankOrBreak(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  // A byte order mark is not part of the first line.
  std::size_t lineStart(std::size_t p) const {
    while (p > src_.base && text_[p - 1] != '\n') --p;
    return p;
  }
  // Where the line holding p ends: its line break ("\r\n" counts from "\r").
  std::size_t lineEnd(std::size_t p) const {
    std::size_t nl = text_.find('\n', p);
    if (nl == std::string_view::npos) return text_.size();
    return nl > p && text_[nl - 1] == '\r' ? nl - 1 : nl;
  }
  std::size_t nextLine(std::size_t p) const {
    std::size_t nl = text_.find('\n', p);
    return nl == std::string_view::npos ? text_.size() : nl + 1;
  }
  // The column of the comment that is all of the line at ls, or -1.
  int commentLine(std::size_t ls) const {
    std::size_t i = ls;
    while (i < text_.size() && isBlank(text_[i])) ++i;
    if (i < text_.size() && text_[i] == '#') return static_cast<int>(i - ls);
    return -1;
  }
  // The "#" of a comment after p on p's line (only blanks before it), or npos.
  std::size_t commentAfter(std::size_t p) const {
    while (p < text_.size() && isBlank(text_[p])) ++p;
    return p < text_.size() && text_[p] == '#' ? p : std::string_view::npos;
  }
  bool breakBetween(std::size_t a, std::size_t b) const {
    return text_.substr(a, b - a).find('\n') != std::string_view::npos;
  }
  static std::size_t width(std::string_view s) {
    std::size_t w = 0;
    for (char c : s) w += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return w;
  }

  // ---- Entries of a block collection ----

  std::vector<std::uint32_t> kids(std::uint32_t id) const {
    std::vector<std::uint32_t> out;
    std::uint32_t end = id + src_.nodes[id].size;
    for (std::uint32_t c = id + 1; c < end; c += src_.nodes[c].size) out.push_back(c);
    return out;
  }
  // The position of node n among the parsed children kids, or -1.
  long kidIndex(const std::vector<std::uint32_t>& k, const Node& n) const {
    if (!src_.Of(n)) return -1;
    auto it = std::lower_bound(k.begin(), k.end(), internal::Source::Id(n));
    return it != k.end() && *it == internal::Source::Id(n) ? it - k.begin() : -1;
  }

  // The entries of block collection id; false when one cannot be placed.
  bool entries(std::uint32_t id, std::vector<Entry>* out) const {
    const internal::SourceNode& s = src_.nodes[id];
    std::vector<std::uint32_t> k = kids(id);
    bool map = s.kind == Kind::kMapping;
    std::size_t n = map ? k.size() / 2 : k.size();
    for (std::size_t j = 0; j < n; ++j) {
      Entry e;
      e.key = k[map ? 2 * j : j];
      e.value = k[map ? 2 * j + 1 : j];
      const internal::SourceNode& first = src_.nodes[e.key];
      e.last = std::max<std::size_t>(first.end, src_.nodes[e.value].end);
      std::size_t b = first.begin;
      if (map) {
        // An explicit key's "?" starts the entry.
        std::size_t q = b;
        while (q > 0 && isBlank(text_[q - 1])) --q;
        if (q > 0 && text_[q - 1] == '?') b = q - 1;
      } else {
        std::size_t d = b;
        while (d > 0 && isBlankOrBreak(text_[d - 1])) --d;
        if (d == 0 || text_[d - 1] != '-') return false;
        b = d - 1;
      }
      e.start = b;
      std::size_t ls = lineStart(b);
      e.clean = true;
      for (std::size_t i = ls; i < b; ++i) e.clean = e.clean && isBlank(text_[i]);
      out->push_back(e);
    }
    return !out->empty();
  }

  // The entry's lines with the comment lines right above it at its column.
  std::size_t extentStart(const Entry& e, int ind) const {
    std::size_t ls = lineStart(e.start);
    while (ls > src_.base) {
      std::size_t prev = lineStart(ls - 1);
      if (commentLine(prev) != ind) break;
      ls = prev;
    }
    return ls;
  }
  // The line after the entry; with deeper comment lines below it when
  // withFoot.
  std::size_t extentEnd(const Entry& e, int ind, bool withFoot) const {
    std::size_t p = nextLine(e.last);
    while (withFoot && p < text_.size() && commentLine(p) > ind) p = nextLine(p);
    return p;
  }

  // ---- Edits ----

  void edit(std::size_t begin, std::size_t end, std::string text) {
    if (src_.layout.crlf) text = crlf(text);
    edits_.push_back({begin, end, std::move(text)});
  }
  // Inserts whole lines at a line start (or the end of the text).
  void insertLines(std::size_t at, std::string text) {
    if (at == text_.size() && !text_.empty() && text_.back() != '\n') {
      // The last line has no line break: the new lines go after one, and
      // the text still ends without.
      if (!text.empty() && text.back() == '\n') text.pop_back();
      text.insert(0, "\n");
    }
    edit(at, at, std::move(text));
  }
  static std::string crlf(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 16);
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
      out += s[i];
    }
    return out;
  }

  std::optional<std::string> apply() {
    std::stable_sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) {
      if (a.begin != b.begin) return a.begin < b.begin;
      return (a.end == a.begin) > (b.end == b.begin);  // insertions first
    });
    std::string out;
    std::size_t grow = 0;
    for (const Edit& e : edits_) grow += e.text.size();
    out.reserve(text_.size() + grow);
    std::size_t cursor = 0;
    for (const Edit& e : edits_) {
      if (e.begin < cursor || e.end < e.begin || e.end > text_.size()) return std::nullopt;
      out.append(text_.substr(cursor, e.begin - cursor));
      out += e.text;
      cursor = e.end;
    }
    out.append(text_.substr(cursor));
    return out;
  }

  // ---- Patching ----

  Outcome patch(const Node& n, int depth) {
    if (depth > 2 * kMaxDepth) {
      err_ = TooComplex();
      return Outcome::kReplace;
    }
    const internal::SourceNode& s = *src_.Of(n);
    bool block = (s.kind == Kind::kMapping || s.kind == Kind::kSequence) && s.style != Style::kFlow;
    if (!block) return pristine(n, depth) ? Outcome::kSame : Outcome::kReplace;
    if (n.kind != s.kind || n.style != s.style || n.content.empty() ||
        internal::NodeHash(n) != s.hash) {
      return Outcome::kReplace;
    }
    std::size_t mark = edits_.size();
    bool changed = false;
    if (!sameAnchor(n, s)) {
      if (!reanchor(n, s)) return Outcome::kReplace;
      changed = true;
    }
    Outcome body = sameChildren(n) ? patchInPlace(n, depth) : patchEntries(n, depth);
    if (body == Outcome::kReplace) {
      edits_.resize(mark);
      return Outcome::kReplace;
    }
    return changed || body == Outcome::kPatched ? Outcome::kPatched : Outcome::kSame;
  }

  // Changes the anchor written before a block collection whose content
  // starts on a later line; false when that is not how the source has it.
  bool reanchor(const Node& n, const internal::SourceNode& s) {
    if (!s.anchored || text_[s.begin] != '&') return false;
    std::size_t e = anchorEnd(s.begin);
    std::size_t after = e;
    while (after < text_.size() && isBlank(text_[after])) ++after;
    if (after < text_.size() && text_[after] != '\n' && text_[after] != '\r' &&
        text_[after] != '#') {
      return false;
    }
    if (n.explicitTag) return false;
    if (n.anchor.empty()) {
      std::size_t b = s.begin;
      while (b > 0 && isBlank(text_[b - 1])) --b;
      edit(b, e, "");
    } else {
      edit(s.begin, e, "&" + n.anchor);
    }
    return true;
  }

  // A block collection whose entries are all still there, in their order:
  // only entries that changed are written, and the text is not searched for
  // the others.
  Outcome patchInPlace(const Node& n, int depth) {
    std::uint32_t id = internal::Source::Id(n);
    bool map = n.kind == Kind::kMapping;
    std::vector<Entry> es;
    int ind = 0;
    auto located = [&]() {
      if (es.empty()) {
        if (!entries(id, &es)) return false;
        ind = static_cast<int>(es[0].start - lineStart(es[0].start));
      }
      return true;
    };
    bool changed = false;
    std::size_t step = map ? 2 : 1;
    for (std::size_t i = 0; i + step - 1 < n.content.size(); i += step) {
      const NodePtr& v = n.content[i + step - 1];
      std::size_t j = i / step;
      if (map && !pristine(*n.content[i], depth + 1)) {
        if (!located() || !replaceEntry(es[j], ind, writer_.Pair(n.content[i], v, ind))) {
          return Outcome::kReplace;
        }
        changed = true;
        continue;
      }
      Outcome r = patch(*v, depth + 1);
      if (r == Outcome::kSame) continue;
      changed = true;
      if (r == Outcome::kPatched) continue;
      if (!located() || !replaceValue(es[j], ind, n.content[i], v, map)) return Outcome::kReplace;
    }
    return changed ? Outcome::kPatched : Outcome::kSame;
  }

  // Writes v in place of entry e's value (its item), or the whole entry anew.
  bool replaceValue(const Entry& e, int ind, const NodePtr& k, const NodePtr& v, bool map) {
    if (map) {
      std::size_t colon = colonAfter(src_.nodes[e.key].end);
      if (colon != std::string_view::npos &&
          replaceAfter(colon + 1, src_.nodes[e.value], v, ind, false)) {
        return true;
      }
      return replaceEntry(e, ind, writer_.Pair(k, v, ind));
    }
    if (replaceAfter(e.start + 1, src_.nodes[e.value], v, ind, true)) return true;
    return replaceEntry(e, ind, writer_.Item(v, ind));
  }

  // A block collection whose entries were added, removed or moved: kept
  // entries stay, removed ones lose their lines, new ones are written after
  // the kept entry before them.
  Outcome patchEntries(const Node& n, int depth) {
    std::uint32_t id = internal::Source::Id(n);
    bool map = n.kind == Kind::kMapping;
    std::vector<Entry> es;
    if (!entries(id, &es)) return Outcome::kReplace;
    std::vector<std::uint32_t> k = kids(id);
    int ind = static_cast<int>(es[0].start - lineStart(es[0].start));
    std::size_t insertAt = es[0].clean ? extentStart(es[0], ind) : std::string_view::npos;
    long lastKept = -1;
    bool changed = false;
    std::size_t step = map ? 2 : 1;
    for (std::size_t i = 0; i + step - 1 < n.content.size(); i += step) {
      const NodePtr& first = n.content[i];
      const NodePtr& v = n.content[i + step - 1];
      long at = kidIndex(k, *first);
      long j = -1;
      if (at >= 0 && at % static_cast<long>(step) == 0 && at / static_cast<long>(step) > lastKept &&
          at / static_cast<long>(step) < static_cast<long>(es.size())) {
        j = at / static_cast<long>(step);
      }
      if (j < 0) {
        if (insertAt == std::string_view::npos) return Outcome::kReplace;
        insertLines(insertAt, map ? writer_.Pair(first, v, ind) : writer_.Item(v, ind));
        changed = true;
        continue;
      }
      for (long d = lastKept + 1; d < j; ++d) {
        if (!remove(es[d], ind)) return Outcome::kReplace;
        changed = true;
      }
      lastKept = j;
      const Entry& e = es[j];
      insertAt = extentEnd(e, ind, false);
      if (map && !pristine(*first, depth + 1)) {
        if (!replaceEntry(e, ind, writer_.Pair(first, v, ind))) return Outcome::kReplace;
        changed = true;
        continue;
      }
      Outcome r = Outcome::kReplace;
      if (!map || kidIndex(k, *v) == 2 * j + 1) r = patch(*v, depth + 1);
      if (r == Outcome::kSame) continue;
      changed = true;
      if (r == Outcome::kPatched) continue;
      if (!replaceValue(e, ind, first, v, map)) return Outcome::kReplace;
    }
    for (long d = lastKept + 1; d < static_cast<long>(es.size()); ++d) {
      if (!remove(es[d], ind)) return Outcome::kReplace;
      changed = true;
    }
    return changed ? Outcome::kPatched : Outcome::kSame;
  }

  // The ":" after a key that ends at p, or npos.
  std::size_t colonAfter(std::size_t p) const {
    while (p < text_.size() && isBlankOrBreak(text_[p])) ++p;
    return p < text_.size() && text_[p] == ':' ? p : std::string_view::npos;
  }

  bool remove(const Entry& e, int ind) {
    if (!e.clean) return false;
    std::size_t b = extentStart(e, ind);
    std::size_t end = extentEnd(e, ind, true);
    if (end == text_.size() && !text_.empty() && text_.back() != '\n' && b > 0) {
      --b;  // keep the text without a final line break
      if (b > 0 && text_[b - 1] == '\r') --b;
    }
    edit(b, end, "");
    return true;
  }

  bool replaceEntry(const Entry& e, int ind, std::string fresh) {
    if (!e.clean) return false;
    std::size_t b = extentStart(e, ind);
    std::size_t end = extentEnd(e, ind, false);
    if (end == text_.size() && !text_.empty() && text_.back() != '\n' && !fresh.empty() &&
        fresh.back() == '\n') {
      fresh.pop_back();
    }
    edit(b, end, std::move(fresh));
    return true;
  }

  // Writes n in place of the node o that follows an indicator (":" of a key
  // or "-" of an item) ending at p, whose entry is at indentation ind.
  bool replaceAfter(std::size_t p, const internal::SourceNode& o, const NodePtr& n, int ind,
                    bool item) {
    bool oBlock = (o.kind == Kind::kMapping || o.kind == Kind::kSequence) && o.style != Style::kFlow;
    bool oInline = !oBlock && !breakBetween(p, o.begin);
    bool oBlockScalar = o.style == Style::kLiteral || o.style == Style::kFolded;
    if (oInline && !oBlockScalar) {
      std::size_t hash = commentAfter(o.end);
      std::string w = writer_.After(n, ind, item, hash != std::string_view::npos);
      auto [first, rest] = split(w);
      if (hash != std::string_view::npos) {
        // An aligned comment keeps its column; one a single space after
        // its value stays so.
        std::size_t old = width(text_.substr(p, hash - p));
        std::size_t now = width(first);
        std::size_t pad = old > now + 1 && hash - o.end > 1 ? old - now : 1;
        edit(p, hash, first + std::string(pad, ' '));
      } else {
        edit(p, o.end, first);
      }
      if (!rest.empty()) edit(lineEnd(o.end), lineEnd(o.end), rest);
      return true;
    }
    if (oInline) {
      // A block scalar: its header line and lines go together.
      std::string w = writer_.After(n, ind, item, false);
      if (!w.empty() && w.back() == '\n') w.pop_back();
      edit(p, lineEnd(o.end), w);
      return true;
    }
    std::size_t a = p;
    if (!breakBetween(p, o.begin)) {
      // Properties on the indicator's line: "key: &anchor".
      a = o.begin;
      while (a < text_.size() && (text_[a] == '&' || text_[a] == '!')) {
        while (a < text_.size() && !isBlankOrBreak(text_[a])) ++a;
        while (a < text_.size() && isBlank(text_[a])) ++a;
      }
      if (a < text_.size() && text_[a] != '\n' && text_[a] != '\r' && text_[a] != '#') {
        // Content on the indicator's line ("- key: value"): all of it goes.
        std::string w = writer_.After(n, ind, item, false);
        if (!w.empty() && w.back() == '\n') w.pop_back();
        edit(p, lineEnd(o.end), w);
        return true;
      }
      while (a > p && isBlank(text_[a - 1])) --a;
    }
    bool lc = commentAfter(a) != std::string_view::npos;
    std::string w = writer_.After(n, ind, item, lc);
    auto [first, rest] = split(w);
    edit(p, a, first);
    edit(lineEnd(a), lineEnd(o.end), rest);
    return true;
  }

  // The first line of a written piece and the rest from its first line
  // break, the final line break dropped.
  static std::pair<std::string, std::string> split(std::string w) {
    if (!w.empty() && w.back() == '\n') w.pop_back();
    std::size_t nl = w.find('\n');
    if (nl == std::string::npos) return {std::move(w), std::string()};
    return {w.substr(0, nl), w.substr(nl)};
  }

  const internal::Source& src_;
  std::string_view text_;
  std::unordered_set<const Node*> broken_;
  Writer writer_;
  std::vector<Edit> edits_;
  std::optional<Error> err_;
};

}  // namespace

Result<std::string> Encode(const NodePtr& root) {
  if (root && root->kind == Kind::kDocument && root->origin != 0) {
    if (auto src = internal::FindSource(root->origin >> 32)) {
      Patcher p(*src);
      return p.Run(root);
    }
  }
  Writer w;
  return w.Run(root);
}

}  // namespace quorl::yaml
