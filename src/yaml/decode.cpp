/*
 * Converts a parsed YAML node tree to JSON: aliases are followed through Deref, plain scalars are
 * typed by YAML 1.2 rules, and mappings apply merge keys after their own keys. One Decoder carries
 * a node budget and a depth limit across the whole walk; going past either fails the conversion as
 * too complex. Anchored collections still being decoded are tracked, so an alias back into one of
 * them gives an empty object instead of endless recursion.
 */
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "yaml/internal.h"
#include "yaml/node.h"
#include "yaml/resolve.h"

namespace quorl::yaml {
namespace {

using nlohmann::json;

// Returns the scalar's JSON value, falling back to its text whenever it does not read as its tag
// says.
json scalarValue(const Node& n) {
  std::string_view v = n.value;
  std::string_view tag = n.tag;
  // A plain scalar YAML 1.1 reads as another type keeps that tag in the tree
  // so that it is written as it was; as data it is what YAML 1.2 makes of it.
  if (n.style == Style::kPlain && !n.explicitTag && tag != kStrTag && !tag.empty()) {
    tag = Resolve12(v);
  }
  if (tag == kNullTag) return nullptr;
  if (tag == kBoolTag) {
    if (v == "true" || v == "True" || v == "TRUE") return true;
    if (v == "false" || v == "False" || v == "FALSE") return false;
    // An explicit bool tag with another spelling, such as "yes", stays a string.
    return std::string(v);
  }
  if (tag == kIntTag) {
    std::string_view d = v;
    bool neg = false;
    // from_chars takes no sign and no base prefix, so both are stripped first: "-0x10" gives 16 in
    // base 16, then -16.
    if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
      neg = d[0] == '-';
      d.remove_prefix(1);
    }
    int base = 10;
    if (d.starts_with("0x")) base = 16;
    if (d.starts_with("0o")) base = 8;
    if (d.starts_with("0b")) base = 2;
    if (base != 10) d.remove_prefix(2);
    unsigned long long u = 0;
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), u, base);
    if (ec == std::errc() && p == d.data() + d.size()) {
      // Negating in unsigned arithmetic lets the most negative value through:
      // "-9223372036854775808" gives u = INT64_MAX + 1, and 0 - u converts to INT64_MIN.
      if (!neg && u <= static_cast<unsigned long long>(INT64_MAX)) return static_cast<int64_t>(u);
      if (neg && u <= static_cast<unsigned long long>(INT64_MAX) + 1) {
        return static_cast<int64_t>(0 - u);
      }
      // Positive values above INT64_MAX stay unsigned; a negative one beyond the range ends up as
      // text.
      if (!neg) return u;
    }
    return std::string(v);
  }
  if (tag == kFloatTag) {
    std::string_view d = v;
    bool neg = !d.empty() && d[0] == '-';
    std::string_view bare = (!d.empty() && (d[0] == '+' || d[0] == '-')) ? d.substr(1) : d;
    if (bare == ".inf" || bare == ".Inf" || bare == ".INF") {
      return neg ? -HUGE_VAL : HUGE_VAL;  // nlohmann writes these as null
    }
    if (bare == ".nan" || bare == ".NaN" || bare == ".NAN") return NAN;
    try {
      // std::stod throws on text with no number, which then stays a string.
      return std::stod(std::string(v));
    } catch (...) {
      return std::string(v);
    }
  }
  return std::string(v);
}

struct Decoder {
  internal::Budget budget;
  // Holds only anchored collections, since only those can be reached again through an alias.
  NodeSet active;  // nodes being decoded: a recursive alias is cut there

  bool decode(const NodePtr& n0, json& out, int depth) {
    NodePtr n = Deref(n0);
    if (!n || n->kind == Kind::kAlias) {
      out = nullptr;
      return true;
    }
    // Each visited node takes from the budget; a refusal or going past kMaxDepth makes the whole
    // decode fail, not only this branch.
    if (depth > kMaxDepth || !budget.Take()) return false;
    // A node reached again while still open is a recursive alias: it becomes an empty object, even
    // when it is a sequence.
    if (!active.empty() && active.contains(n.get())) {
      out = json::object();
      return true;
    }
    switch (n->kind) {
      case Kind::kScalar:
        out = scalarValue(*n);
        return true;
      case Kind::kDocument:
        if (n->content.empty()) {
          out = nullptr;
          return true;
        }
        return decode(n->content.front(), out, depth + 1);
      case Kind::kSequence: {
        if (!n->anchor.empty()) active.insert(n.get());
        out = json::array();
        for (const auto& item : n->content) {
          json v;
          if (!decode(item, v, depth + 1)) return false;
          out.push_back(std::move(v));
        }
        // An early false above leaves entries in active; that is harmless because Decode builds a
        // new Decoder for each call.
        active.erase(n.get());
        return true;
      }
      case Kind::kMapping: {
        if (!n->anchor.empty()) active.insert(n.get());
        out = json::object();
        // Own keys first (the first of a repeated key wins), then merge
        // sources in order, each adding only keys not yet present.
        for (std::size_t i = 0; i + 1 < n->content.size(); i += 2) {
          const Node& k = *n->content[i];
          if (IsMergeKey(k)) continue;
          // Null keys ("", "~", null) are one key however they are written.
          std::string key = k.value;
          if (k.kind == Kind::kScalar && k.style == Style::kPlain && !k.explicitTag &&
              Resolve12(key) == kNullTag) {
            key.clear();
          }
          // A repeated key is skipped before decoding, so its value costs no budget.
          if (out.contains(key)) continue;
          json v;
          if (!decode(n->content[i + 1], v, depth + 1)) return false;
          out[key] = std::move(v);
        }
        // This runs after the own keys, so a key the mapping sets itself always beats a merged
        // one, and earlier merge sources beat later ones.
        for (std::size_t i = 0; i + 1 < n->content.size(); i += 2) {
          if (!IsMergeKey(*n->content[i])) continue;
          NodePtr src = Deref(n->content[i + 1]);
          if (!src) continue;
          std::vector<NodePtr> sources;
          if (src->kind == Kind::kSequence) {
            sources = src->content;
          } else {
            sources.push_back(src);
          }
          for (const auto& s : sources) {
            NodePtr m = Deref(s);
            // Sources that are not mappings are skipped.
            if (!m || m->kind != Kind::kMapping) continue;
            json part;
            if (!decode(m, part, depth + 1)) return false;
            if (!part.is_object()) continue;
            for (auto& [k, v] : part.items()) {
              if (!out.contains(k)) out[k] = v;
            }
          }
        }
        active.erase(n.get());
        return true;
      }
      default:
        out = nullptr;
        return true;
    }
  }
};

}  // namespace

Status Decode(const NodePtr& n, nlohmann::json* out) {
  Decoder d;
  json result;
  // On failure *out is left untouched; it is written only once the whole tree has decoded.
  if (!d.decode(n, result, 0)) return Fail(TooComplex());
  *out = std::move(result);
  return Ok();
}

}  // namespace quorl::yaml
