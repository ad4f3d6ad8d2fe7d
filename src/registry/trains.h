// Version trains: a repository's flat tag list grouped by floating tag
// ("latest", alpine, a catalog variant), each train's fixed versions sorted
// newest first. A catalog app's tag scheme names extra floating tags and
// aliases. Pure functions; any thread.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::registry {

// One version of a train: the version text (tag without arch and train
// suffixes) and the exact tag.
struct Version {
  std::string version;
  std::string tag;
  bool operator==(const Version&) const = default;
};
void to_json(nlohmann::json& j, const Version& v);
void to_json(nlohmann::ordered_json& j, const Version& v);

// Train name (a floating tag) -> versions, newest first.
using TrainMap = std::map<std::string, std::vector<Version>>;

// A catalog app's tag scheme: tags one can follow, and alias -> tag it means.
struct Scheme {
  std::vector<std::string> Channels;
  std::map<std::string, std::string> Aliases;
  // Identifies the scheme for caching: sorted channels joined by ",", "|",
  // sorted "alias=target" joined by ",".
  std::string Key() const;
};

// Drops architecture-marked tags of foreign architectures, and host ones
// whose plain form exists; registry order kept.
std::vector<std::string> FilterArchTags(const std::vector<std::string>& tags);
// Groups tags into trains (scheme may be null).
TrainMap DiscoverTrains(const std::vector<std::string>& tags, const Scheme* scheme);
// Natural order: digit runs compare as numbers, other bytes as bytes.
bool NaturalLess(std::string_view a, std::string_view b);

}  // namespace quorl::registry
