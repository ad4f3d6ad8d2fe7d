#include "yaml/emitter.h"

#include <cctype>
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
    if (!t->anchor.empty()) {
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
    copy->lineComment = v->lineComment;
    return copy;
  }

  bool isBlock(const Node& n) {
    if (n.kind != Kind::kMapping && n.kind != Kind::kSequence) return false;
    if (n.content.empty()) return false;
    return n.style != Style::kFlow || hasComments(n);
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
    if (isBlock(*v)) {
      if (!v->anchor.empty() || v->explicitTag) {
        out_ += ' ';
        props(*v);
      }
      lineComment(keyLc, v->lineComment);
      out_ += '\n';
      comments(v->headComment, ind + 2);
      if (v->kind == Kind::kMapping) {
        mapping(*v, ind + 2, false, depth + 1);
      } else {
        sequence(*v, ind + 2, false, depth + 1);
      }
      return;
    }
    std::string lc(keyLc);
    if (!v->lineComment.empty()) lc += (lc.empty() ? "" : " ") + v->lineComment;
    if (hasText(v->headComment)) {
      out_ += '\n';
      comments(v->headComment, ind + 2);
      indent(ind + 2);
      if (emptyNull(*v)) {
        out_ += '~';  // an empty value has nothing to stand on its own line
        lineComment(lc);
        out_ += '\n';
        return;
      }
      if (!inlineNode(v, ind + 4, false, false, lc, depth + 1)) out_ += '\n';
      return;
    }
    if (emptyNull(*v)) {
      lineComment(lc);
      out_ += '\n';
      return;
    }
    out_ += ' ';
    if (!inlineNode(v, ind + 2, false, false, lc, depth + 1)) out_ += '\n';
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
        lineComment(v->lineComment);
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
      lineComment(v->lineComment);
      out_ += '\n';
      return;
    }
    out_ += ' ';
    if (!inlineNode(v, ind + 2, false, false, v->lineComment, depth + 1)) out_ += '\n';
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

  std::string out_;
  std::unordered_map<std::string, const Node*> bound_;
  Budget budget_;
  std::optional<Error> err_;
  std::size_t keepEnd_ = std::string::npos;  // where the last "|+" scalar ended
};

// Writes a parsed document again: the source text of every node still as
// parsed is copied, so that a write with no edit gives the same bytes.
class Patcher {
 public:
  explicit Patcher(const internal::Source& src) : src_(src) {}

  Result<std::string> Run(const NodePtr& doc) {
    checkAliases(doc);
    if (!err_ && pristine(*doc, 0)) return src_.text;
    if (err_) return Fail(*err_);
    Writer w;
    return w.Run(doc);
  }

 private:
  // Marks the aliases that cannot be written as aliases: their anchor is not
  // (or no longer) the last one of that name before them in document order.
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

  // True when n and everything below it are as parsed.
  bool pristine(const Node& n, int depth) {
    if (depth > 2 * kMaxDepth) return false;
    const internal::SourceNode* s = src_.Of(n);
    if (!s || s->count != n.content.size() || internal::NodeHash(n) != s->hash) return false;
    if (!sameAnchor(n, *s)) return false;
    if (n.kind == Kind::kAlias && broken_.contains(&n)) return false;
    std::uint32_t id = internal::Source::Id(n);
    for (std::size_t i = 0; i < n.content.size(); ++i) {
      const Node& c = *n.content[i];
      const internal::SourceNode* cs = src_.Of(c);
      if (!cs || cs->parent != id || cs->index != i) return false;
      if (!pristine(c, depth + 1)) return false;
    }
    return true;
  }

  // The anchor name the source gave node s ("" for none).
  std::string_view sourceAnchor(const internal::SourceNode& s) const {
    if (!s.anchored) return {};
    std::string_view t = src_.text;
    std::size_t i = s.begin;
    // Properties: an anchor and a tag in either order.
    for (int k = 0; k < 2 && i < t.size(); ++k) {
      if (t[i] == '&') {
        std::size_t e = i + 1;
        while (e < t.size() && (std::isalnum(static_cast<unsigned char>(t[e])) || t[e] == '-' ||
                                t[e] == '_')) {
          ++e;
        }
        return t.substr(i + 1, e - i - 1);
      }
      while (i < t.size() && !isBlankOrBreak(t[i])) ++i;
      while (i < t.size() && isBlankOrBreak(t[i])) ++i;
    }
    return {};
  }
  bool sameAnchor(const Node& n, const internal::SourceNode& s) const {
    if (!s.anchored) return n.anchor.empty();
    return n.anchor == sourceAnchor(s);
  }
  static bool isBlankOrBreak(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  const internal::Source& src_;
  std::unordered_set<const Node*> broken_;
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
