// Grouping of a repository's tags into version trains.
#include "registry/trains.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "base/text.h"

namespace quorl::registry {

void to_json(nlohmann::json& j, const Version& v) {
  j = nlohmann::json{{"version", v.version}, {"tag", v.tag}};
}
void to_json(nlohmann::ordered_json& j, const Version& v) {
  j = nlohmann::ordered_json{{"version", v.version}, {"tag", v.tag}};
}

// Sorting both lists makes the key independent of input order, so channels {"b","a"} and {"a","b"}
// share one cache entry.
std::string Scheme::Key() const {
  std::vector<std::string> channels = Channels;
  std::sort(channels.begin(), channels.end());
  std::vector<std::string> aliases;
  for (const auto& [alias, target] : Aliases) aliases.push_back(alias + "=" + target);
  std::sort(aliases.begin(), aliases.end());
  return Join(channels, ",") + "|" + Join(aliases, ",");
}

namespace {

// These are the architecture words recognised after the last dash; the first three are this
// host's, matching kHostArchWords.
constexpr std::array<std::string_view, 5> kArchSuffixes = {"amd64", "x86_64", "x64", "aarch64",
                                                           "arm64"};
constexpr std::array<std::string_view, 3> kHostArchWords = {"amd64", "x86_64", "x64"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Architecture prefix -> architecture ("" for foreign ones); nullopt when the
// word is no architecture prefix.
std::optional<std::string_view> archPrefix(std::string_view w) {
  // Prefixes mapped to "" are foreign architectures: they still mark the tag, so FilterArchTags
  // drops it.
  static const std::map<std::string_view, std::string_view> kPrefixes = {
      {"amd64", "amd64"},   {"x86_64", "amd64"}, {"arm64v8", "arm64"}, {"arm64", "arm64"},
      {"aarch64", "arm64"}, {"arm32v7", ""},     {"arm32v6", ""},      {"armhf", ""},
      {"i386", ""},         {"ppc64le", ""},     {"s390x", ""},        {"riscv64", ""}};
  auto it = kPrefixes.find(w);
  if (it == kPrefixes.end()) return std::nullopt;
  return it->second;
}

struct ArchMark {
  std::string arch;
  std::string base;
  bool marked = false;
};

// The trailing form is tried first, so "1.26.0-arm64" gives arch "arm64" and base "1.26.0". The
// prefix form maps through archPrefix, so "x86_64-1.3" gives arch "amd64" and base "1.3".
ArchMark archOf(std::string_view tag) {
  if (auto dash = tag.rfind('-'); dash != std::string_view::npos) {
    auto suffix = tag.substr(dash + 1);
    if (among(kArchSuffixes, suffix)) {
      return {std::string(suffix), std::string(tag.substr(0, dash)), true};
    }
  }
  if (auto dash = tag.find('-'); dash != std::string_view::npos) {
    if (auto arch = archPrefix(tag.substr(0, dash))) {
      return {std::string(*arch), std::string(tag.substr(dash + 1)), true};
    }
  }
  return {"", std::string(tag), false};
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::vector<std::string> FilterArchTags(const std::vector<std::string>& tags) {
  std::set<std::string_view> plain;
  for (const auto& t : tags) {
    if (!archOf(t).marked) plain.insert(t);
  }
  std::vector<std::string> out;
  for (const auto& t : tags) {
    auto m = archOf(t);
    // A host-architecture tag survives only when no plain tag has the same base: "1.2-amd64" falls
    // when "1.2" exists, while "1.4-amd64" stays.
    if (!m.marked || (among(kHostArchWords, m.arch) && !plain.contains(m.base))) {
      out.push_back(t);
    }
  }
  return out;
}

bool NaturalLess(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && isDigit(a[ei])) ++ei;
      while (ej < b.size() && isDigit(b[ej])) ++ej;
      // Compare the runs as numbers without overflow: leading zeros off,
      // then length, then digits.
      auto na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      while (na.size() > 1 && na[0] == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb[0] == '0') nb.remove_prefix(1);
      // With leading zeros cut, a longer run is the larger number, so "100000000000000000000"
      // beats "99999999999999999999" without parsing either.
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
      continue;
    }
    auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb;
    ++i;
    ++j;
  }
  // Everything compared so far was equal, so the string with text left over is larger: "1.2" <
  // "1.2.1". When both end together, the result is false both ways, as for "01" and "1".
  return (b.size() - j) > (a.size() - i);
}

TrainMap DiscoverTrains(const std::vector<std::string>& tags, const Scheme* scheme) {
  std::vector<std::string> t;
  for (const auto& tag : tags) {
    // Digest-named tags and those ending ".att" or ".sig" are dropped before grouping; the empty
    // check also keeps tag[0] below in range.
    if (tag.empty() || tag.starts_with("sha256-") || tag.ends_with(".att") ||
        tag.ends_with(".sig")) {
      continue;
    }
    t.push_back(tag);
  }
  std::set<std::string> all(t.begin(), t.end());
  std::set<std::string> floating;
  if (scheme) {
    for (const auto& c : scheme->Channels) {
      if (all.contains(c)) floating.insert(c);
    }
  }
  for (const auto& tag : t) {
    if (floating.contains(tag)) continue;
    // Tags not starting with a digit, such as "latest", "alpine" or "v1.2.3", float. A digit tag
    // floats when another tag ends with "-" plus it, so "3.19" floats beside "1.4.2-3.19".
    if (!isDigit(tag[0])) {
      floating.insert(tag);
      continue;
    }
    for (const auto& other : t) {
      if (other != tag && other.ends_with("-" + tag)) {
        floating.insert(tag);
        break;
      }
    }
  }
  // A tag extending a floating tag with "-" floats too, as "16-alpine" after "16" or "5.1-ls12"
  // after "5.1". Each pass can enable the next, and at most four passes run.
  for (int pass = 0; pass < 4; ++pass) {
    std::vector<std::string> joined;
    for (const auto& tag : t) {
      if (floating.contains(tag)) continue;
      for (const auto& f : floating) {
        if (tag.starts_with(f + "-")) {
          joined.push_back(tag);
          break;
        }
      }
    }
    if (joined.empty()) break;
    floating.insert(joined.begin(), joined.end());
  }

  std::vector<std::string> floats, versions;
  std::set<std::string> seen;
  for (const auto& tag : t) {
    if (floating.contains(tag)) {
      if (seen.insert(tag).second) floats.push_back(tag);
    } else {
      versions.push_back(tag);
    }
  }
  // Longest first, so a version matches the most specific train: "1.0-16-alpine" goes to
  // "16-alpine", not "alpine".
  std::stable_sort(floats.begin(), floats.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });

  TrainMap trains;
  // Every floating tag gets a train, even if no version joins it.
  for (const auto& f : floats) trains[f];
  std::set<std::string> matched;
  std::vector<Version> plain;
  for (const auto& v : versions) {
    std::string core = v;
    // An arch suffix left by FilterArchTags is cut before matching, so "1.27.0-amd64" becomes
    // version "1.27.0" while the tag keeps the suffix.
    if (auto dash = core.rfind('-');
        dash != std::string::npos &&
        among(kArchSuffixes, std::string_view(core).substr(dash + 1))) {
      core.resize(dash);
    }
    bool found = false;
    for (const auto& f : floats) {
      if (core.ends_with("-" + f)) {
        trains[f].push_back({core.substr(0, core.size() - f.size() - 1), v});
        matched.insert(f);
        found = true;
        break;
      }
    }
    if (!found) plain.push_back({core, v});
  }
  // Versions with no train suffix go to one home train, and only when some floating tag exists;
  // otherwise they end up in no train.
  if (!plain.empty() && !floats.empty()) {
    std::string home;
    if (floating.contains("latest")) {
      home = "latest";
    } else {
      for (const auto& f : floats) {
        // Without "latest", home is the last train in length order that got no version. For
        // "stable", "edge" and "2.0.1" that is "edge"; if every train matched something, home is
        // the longest.
        if (!matched.contains(f)) home = f;
      }
      if (home.empty()) home = floats.front();
    }
    auto& train = trains[home];
    train.insert(train.end(), plain.begin(), plain.end());
  }
  for (auto& [name, train] : trains) {
    // Reversed NaturalLess sorts newest first, and the stable sort keeps registry order for equal
    // versions.
    std::stable_sort(train.begin(), train.end(), [](const Version& x, const Version& y) {
      return NaturalLess(y.version, x.version);
    });
  }
  if (scheme) {
    for (const auto& [alias, target] : scheme->Aliases) {
      auto a = trains.find(alias);
      auto tt = trains.find(target);
      // An alias is filled only when it is an empty train and its target is a non-empty one, so a
      // channel the registry lacks yields nothing.
      if (a != trains.end() && a->second.empty() && tt != trains.end() && !tt->second.empty()) {
        a->second = tt->second;
      }
    }
  }
  return trains;
}

}  // namespace quorl::registry
