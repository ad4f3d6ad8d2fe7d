/*
 * Parses manifest text into a Manifest. It checks that the first document is a mapping and bounds
 * alias expansion before anything is copied. It then pulls the x-quorl section and the name key
 * out of the top level and strips container names from services. The section is decoded from a
 * resolved copy. The remaining document is encoded as the compose_ text and the name_env keys are
 * validated. The Var and Manifest accessors then derive values from the decoded fields, from
 * compose_ and from picked_.
 */
#include "manifest/manifest.h"

#include <re2/re2.h>

#include "base/text.h"
#include "manifest/decode.h"
#include "manifest/limits.h"
#include "yaml/emitter.h"
#include "yaml/parser.h"

namespace quorl::manifest {
namespace {

using yaml::NodePtr;

// Compiled once on first use and shared by every EnvName call.
const RE2& envNamePattern() {
  static const RE2 re("^[A-Za-z_][A-Za-z0-9_]*$");
  return re;
}

// 2 to 5 ASCII digits, leading zeros allowed.
bool isPortText(std::string_view s) {
  if (s.size() < 2 || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Removes the first own container_name of every service written as a
// mapping. A name that only a merge source supplies is removed too (the
// merge is inlined for that service), or the app's containers would keep it.
Status dropContainerNames(const NodePtr& root) {
  // FindOwnKey gives the index of the key, with its value at the next index. A negative result
  // means there is no such key.
  int at = yaml::FindOwnKey(*root, "services");
  if (at < 0) return Ok();
  NodePtr services = root->content[static_cast<std::size_t>(at) + 1];
  if (!services || !services->IsMapping()) return Ok();
  // Odd indices are the values, that is, the service definitions.
  for (std::size_t i = 1; i < services->content.size(); i += 2) {
    const NodePtr& svc = services->content[i];
    if (!svc || !svc->IsMapping()) continue;
    int own = yaml::FindOwnKey(*svc, "container_name");
    if (own >= 0) {
      auto first = svc->content.begin() + own;
      svc->content.erase(first, first + 2);
    } else if (yaml::MapGet(svc, "container_name")) {
      QUORL_RETURN_IF_ERROR(yaml::MapDelete(svc, "container_name"));
    }
  }
  return Ok();
}

}  // namespace

// A full match is required: "_A1" and "PORT" pass, while "1A" and "A-B" fail.
bool EnvName(std::string_view text) { return RE2::FullMatch(text, envNamePattern()); }

// Uses the same inference as readVar, so a variable built without decoding still answers
// consistently.
bool Var::IsBool() const {
  if (Type == "bool") return true;
  if (Type.empty() || Type == "string") return internal::IsTrueFalse(Default);
  return false;
}

std::pair<std::string, std::string> Var::BoolValues() const {
  return {On.empty() ? "true" : On, Off.empty() ? "false" : Off};
}

// True for a required secret that does not have "generate: false".
bool Var::MadeUp() const { return Type == "secret" && !Optional && !Given; }

// Pairs in picked_ that index past the current choices or options are skipped. The pointers stay
// valid only while Choices is not changed.
std::vector<const Option*> Manifest::Picked() const {
  std::vector<const Option*> out;
  for (auto [c, o] : picked_) {
    if (c < Choices.size() && o < Choices[c].Options.size()) out.push_back(&Choices[c].Options[o]);
  }
  return out;
}

// First looks in compose_ for a port list line whose host side is WebPort itself. For example,
// WebPort "8080" and the line `- "8080:80/tcp"` give "80". Otherwise it falls back to WebPort or
// to a variable's default.
std::string Manifest::WebContainerPort() const {
  if (WebPort.empty()) return "";
  std::string pattern = R"((?m)^[ \t]*-[ \t]*["']?)" + RE2::QuoteMeta(WebPort) +
                        R"(:([0-9]{2,5})(?:/tcp)?["']?[ \t]*$)";
  RE2 portLine(pattern);
  std::string container;
  if (portLine.ok() && RE2::PartialMatch(compose_, portLine, &container)) return container;

  std::string_view ref = WebPort;
  bool removed = false;
  // The "${" and "}" are stripped independently, so "${PORT" and "PORT}" also name the variable
  // PORT.
  if (ref.starts_with("${")) {
    ref.remove_prefix(2);
    removed = true;
  }
  if (ref.ends_with("}")) {
    ref.remove_suffix(1);
    removed = true;
  }
  // A literal WebPort counts only when it looks like a port.
  if (!removed) return isPortText(WebPort) ? WebPort : "";
  for (const auto& v : Variables) {
    if (v.Name == ref && isPortText(v.Default)) return v.Default;
  }
  return "";
}

Result<Manifest> Parse(std::string_view text) {
  auto parsed = yaml::Parse(text);
  if (!parsed) return WrapFail("parse manifest", std::move(parsed).error());
  NodePtr doc = *parsed;
  // Only the first document is read, and an alias at its top is followed.
  NodePtr root = doc->content.empty() ? nullptr : yaml::Deref(doc->content.front());
  if (!root || !root->IsMapping())
    return Fail("manifest is not a YAML mapping", ErrorKind::kInvalid);
  // Everything below copies or writes out aliased nodes: bound it first.
  std::size_t expanded = 0;
  // The whole document is measured, comments included, before any node is copied or encoded.
  if (auto st = internal::ChargeExpansion(doc, expanded); !st) {
    return WrapFail("parse manifest", std::move(st).error());
  }

  NodePtr section;
  bool hasSection = false;
  std::vector<NodePtr> kept;
  kept.reserve(root->content.size());
  // Rebuilds the top level without x-quorl and name. If x-quorl repeats, every copy is removed and
  // the last value is decoded.
  for (std::size_t i = 0; i + 1 < root->content.size(); i += 2) {
    std::string_view key = yaml::Text(root->content[i]);
    if (key == "x-quorl") {
      section = root->content[i + 1];
      hasSection = true;
      continue;
    }
    if (key == "name") continue;
    kept.push_back(root->content[i]);
    kept.push_back(root->content[i + 1]);
  }
  // hasSection tells an absent section apart from "x-quorl:" with no value. The latter passes and
  // decodes nothing.
  if (!hasSection) return Fail("manifest has no x-quorl section", ErrorKind::kInvalid);
  root->content = std::move(kept);
  if (auto st = dropContainerNames(root); !st) return Fail(std::move(st).error());

  Manifest m;
  if (section) {
    // A plain tree: aliases copied and merge keys inlined, within the limits.
    auto resolved = yaml::CloneResolved(section);
    if (!resolved) return WrapFail("decode x-quorl", std::move(resolved).error());
    if (auto st = internal::DecodeSection(*resolved, m, m.appjail_); !st) {
      return WrapFail("decode x-quorl", std::move(st).error());
    }
  }

  // The document node keeps the comments above and below the compose keys.
  auto encoded = yaml::Encode(doc);
  if (!encoded) return Fail(std::move(encoded).error());
  m.compose_ = std::move(*encoded);

  // Checked after decoding, so a bad key fails the whole parse and no Manifest is returned.
  for (const auto& [key, value] : m.NameEnv) {
    if (!EnvName(key)) {
      return Fail("info.name_env: " + Quote(key) + " is not a variable name", ErrorKind::kInvalid);
    }
  }
  return m;
}

}  // namespace quorl::manifest
