/*
 * Reads and writes folder sets as JSON through templates shared by both nlohmann JSON flavours,
 * holds the fixed homelab preset list, and turns the sets sent in a save into the list to store.
 * Decoding looks each key up exactly, then without regard to letter case, and falls back to the
 * older "label" and "backings" keys when the current ones give nothing. A save trims names and
 * folders, keeps stored match words only while the plugin is off, normalises match words, makes
 * missing ids from the name and checks absolute, non-template folders with UnsafeDataLocation.
 * Apart from the static preset list, nothing keeps state.
 */
#include "storage/folder_sets.h"

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/text.h"
#include "stack/names.h"
#include "storage/locations.h"

namespace quorl::storage {
namespace {

// The member named key, else one whose name differs only in letter case (as
// request bodies are read); end() when none.
template <typename Json>
typename Json::const_iterator member(const Json& j, std::string_view key) {
  // The exact key wins when both "name" and "Name" exist; otherwise the first case-insensitive
  // match in the object's iteration order is used.
  if (auto it = j.find(key); it != j.end()) return it;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (EqualFold(it.key(), key)) return it;
  }
  return j.end();
}

template <typename Json>
std::string text(const Json& j, std::string_view key) {
  auto it = member(j, key);
  // A missing or null member reads as "", and any other non-string throws, which decode turns into
  // kInvalid.
  if (it == j.end() || it->is_null()) return "";
  return it->template get<std::string>();
}

template <typename Json>
Result<FolderSet> decode(const Json& j) {
  if (!j.is_object()) return Fail("folder set is not an object", ErrorKind::kInvalid);
  try {
    FolderSet f;
    f.id = text(j, "id");
    f.name = text(j, "name");
    // "label" fills only a name that is missing, null or empty.
    if (f.name.empty()) f.name = text(j, "label");
    if (auto it = member(j, "folders"); it != j.end() && !it->is_null()) {
      // get throws when folders is not an array of strings, such as "x", and the catch below turns
      // that into kInvalid.
      f.folders = it->template get<std::vector<std::string>>();
    }
    // backings is read only when folders gave nothing, so a body with both keeps folders; backings
    // without a host, or with an empty one, add nothing.
    if (auto it = member(j, "backings"); f.folders.empty() && it != j.end() && !it->is_null()) {
      if (!it->is_array()) return Fail("backings is not a list", ErrorKind::kInvalid);
      for (const auto& b : *it) {
        if (!b.is_object()) return Fail("a backing is not an object", ErrorKind::kInvalid);
        std::string host = text(b, "host");
        if (!host.empty()) f.folders.push_back(std::move(host));
      }
    }
    f.match = text(j, "match");
    return f;
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what(), ErrorKind::kInvalid);
  }
}

template <typename Json>
void encode(Json& j, const FolderSet& f) {
  j = Json::object();
  j["id"] = f.id;
  j["name"] = f.name;
  j["folders"] = f.folders;
  if (!f.match.empty()) j["match"] = f.match;
}

// "movie, film" -> "MOVIE|FILM".
std::string normaliseMatch(std::string_view m) {
  std::string out;
  for (char c : m) {
    if (c == ',') c = '|';
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
    out.push_back(c);
  }
  return ToUpper(out);
}

}  // namespace

const std::vector<FolderSetPreset>& FolderSetPresets() {
  // Built once, on the first call; the order here is the order shown to the user.
  static const std::vector<FolderSetPreset> presets = {
      {"Audiobooks", "AUDIOBOOK"}, {"Downloads", "DOWNLOAD"}, {"Ebooks", "EBOOK|BOOK"},
      {"Movies", "MOVIE|FILM"},    {"Music", "MUSIC"},        {"Photos", "PHOTO|PICTURE"},
      {"TV", "TV|SHOW|SERIES"},
  };
  return presets;
}

Result<FolderSet> FolderSetFromJson(const nlohmann::json& j) { return decode(j); }
Result<FolderSet> FolderSetFromJson(const nlohmann::ordered_json& j) { return decode(j); }
void to_json(nlohmann::json& j, const FolderSet& f) { encode(j, f); }
void to_json(nlohmann::ordered_json& j, const FolderSet& f) { encode(j, f); }
void to_json(nlohmann::ordered_json& j, const FolderSetPreset& p) {
  j = nlohmann::ordered_json::object();
  j["name"] = p.name;
  j["match"] = p.match;
}

std::vector<FolderSet> WithoutMatch(std::vector<FolderSet> sets) {
  for (auto& s : sets) s.match.clear();
  return sets;
}

Result<std::vector<FolderSet>> SaveFolderSets(const std::vector<FolderSet>& sent,
                                              const std::vector<FolderSet>& stored, bool homelab,
                                              std::string_view dataRoot) {
  // Stored words are used only while the plugin is off; then a set sent without words, as
  // WithoutMatch shows it, keeps its stored words, found by id.
  std::map<std::string, std::string> storedMatch;
  if (!homelab) {
    for (const auto& s : stored) storedMatch[s.id] = s.match;
  }
  std::vector<FolderSet> out;
  std::set<std::string> seenNames;
  for (const auto& s : sent) {
    std::string name(TrimSpace(s.name));
    // Nameless sets are dropped before the duplicate check, so blank entries never clash.
    if (name.empty()) continue;
    std::string match = s.match;
    if (match.empty()) {
      if (auto it = storedMatch.find(s.id); it != storedMatch.end()) match = it->second;
    }
    match = normaliseMatch(match);
    // Names compare lower-cased, so "Movies" and " movies" clash; the message uses the later name,
    // trimmed.
    if (!seenNames.insert(ToLower(name)).second) {
      return Fail("two folder sets are named " + name +
                      " -- give one a different name or merge their folders",
                  ErrorKind::kConflict);
    }
    // A sent id is kept even when another set already uses it; only names must be unique. A name
    // whose slug is empty, like "!!!", drops the set.
    std::string id = s.id.empty() ? stack::Slug(name, "") : s.id;
    if (id.empty()) continue;
    std::vector<std::string> folders;
    std::set<std::string> seenFolders;
    for (const auto& f : s.folders) {
      std::string folder(TrimSpace(f));
      // Repeats compare after trimming, so "/m" and " /m " count as one folder and the first is
      // kept.
      if (folder.empty() || !seenFolders.insert(folder).second) continue;
      // Folders of a set become places where the browser creates folders
      // for apps: the same rules as for app-data locations. Templates
      // ("{{stack}}") are filled in per app and checked then.
      if (folder.starts_with("/") && !Contains(folder, "{{")) {
        if (auto why = UnsafeDataLocation(folder, dataRoot); !why.empty()) {
          return Fail("not a folder for a folder set: " + why +
                          ". Pick a folder of its own, like /data/media",
                      ErrorKind::kInvalid);
        }
      }
      folders.push_back(std::move(folder));
    }
    out.push_back(FolderSet{std::move(id), std::move(name), std::move(folders), std::move(match)});
  }
  return out;
}

}  // namespace quorl::storage
