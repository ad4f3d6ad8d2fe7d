/*
 * Validates tags and rewrites a compose text and its environment text so that one service, or
 * every service, uses a new tag; it can also pin one service's image to a looked-up digest. Retag
 * reads images through ServiceImageList and chooses per image: a variable tag goes through
 * UpsertEnv, a literal one through SetServiceTag, and with no service named, one SetRepoTag runs
 * after the loop.
 */
#include "compose/retag.h"

#include <re2/re2.h>

#include "base/text.h"

namespace quorl::compose {

bool ValidTag(std::string_view tag) {
  // Static, so the pattern is compiled once; the first character plus {0,127} caps a tag at 128
  // characters.
  static const RE2 kTag(R"(^[A-Za-z0-9_][A-Za-z0-9._-]{0,127}$)");
  return RE2::FullMatch(tag, kTag);
}

std::string UpsertEnv(std::string_view env, std::string_view key, std::string_view value) {
  std::string line = std::string(key) + "=" + std::string(value);
  auto lines = Split(env, "\n");
  for (auto& l : lines) {
    // Matching key plus "=" keeps TAG from hitting TAGGED=1; only the first match is replaced, and
    // Join keeps the original line ends.
    if (TrimSpace(l).starts_with(std::string(key) + "=")) {
      l = line;
      return Join(lines, "\n");
    }
  }
  std::string out(env);
  // Example: "A=1" gets a line end first, giving "A=1\nTAG=2.0\n"; an empty text gets none, giving
  // "TAG=2.0\n".
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  return out + line + "\n";
}

Result<Retagged> Retag(std::string_view compose, std::string_view env, std::string_view service,
                       std::string_view tag) {
  auto images = ServiceImageList(compose);
  if (!images) return Fail(images.error());
  Retagged out{std::string(compose), std::string(env)};
  bool matched = false;
  bool retagAll = false;
  for (const auto& si : *images) {
    if (!service.empty() && si.Service != service) continue;
    matched = true;
    if (auto var = ImageTagVar(si.Image)) {
      out.env = UpsertEnv(out.env, *var, tag);
    } else if (!service.empty()) {
      auto c = SetServiceTag(out.compose, service, tag);
      if (!c) return Fail(c.error());
      out.compose = std::move(*c);
    } else {
      retagAll = true;
    }
  }
  if (!matched) return Failf("no service {} with an image", Quote(service));
  if (retagAll) {
    auto c = SetRepoTag(out.compose, "", tag);
    if (!c) return Fail(c.error());
    out.compose = std::move(*c);
  }
  return out;
}

std::string ComposeImage(std::string_view compose, std::string_view service) {
  auto images = ServiceImageList(compose);
  if (!images) return "";
  for (const auto& si : *images) {
    if (si.Service == service) return si.Image;
  }
  return "";
}

Result<std::string> PinService(std::string_view compose, std::string_view service, const Env& env,
                               const DigestLookup& lookup) {
  auto images = ServiceImageList(compose);
  if (!images) return Fail(images.error());
  for (const auto& si : *images) {
    if (si.Service != service) continue;
    std::string_view image = si.Image;
    auto at = image.rfind('@');
    // Keeping only the text before the last "@" drops an old digest, and base stays unexpanded in
    // the result, so "app:${TAG}" survives while only the look-up sees the expanded reference.
    std::string base(at == std::string_view::npos ? image : image.substr(0, at));
    auto digest = lookup(ExpandEnv(base, env));
    if (!digest) return Fail(digest.error());
    return SetServiceImage(compose, service, base + "@" + *digest);
  }
  return Failf("no service {} with an image", Quote(service));
}

}  // namespace quorl::compose
