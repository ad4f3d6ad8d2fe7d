// Folder sets: named groups of host folders (a media library of movies, one
// of music, ...) kept in the settings, with their JSON forms (older ones
// included), the presets of the "homelab" plugin and the rules a save of the
// list follows. Plain values and pure functions; any thread may call them.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorl::storage {

// The plugin whose presets and match words folder sets carry.
inline constexpr char kHomelabPlugin[] = "homelab";

struct FolderSet {
  std::string id;    // stable; made from the name when none is sent
  std::string name;  // unique among the sets without regard to letter case
  std::vector<std::string> folders;
  std::string match;  // upper-case words joined by "|"; omitted when empty

  bool operator==(const FolderSet&) const = default;
};

// A preset offered to the user.
struct FolderSetPreset {
  std::string name;
  std::string match;
};

// The presets, in the order shown.
const std::vector<FolderSetPreset>& FolderSetPresets();

// JSON: {"id","name","folders","match" (omitted when empty)}. Decoding also
// takes the older forms: "label" for a missing or empty name, and "backings"
// ([{"host": ...}], every non-empty host) for missing or empty folders.
// Key names match without regard to letter case; other keys are ignored; a
// value that is not an object fails (kInvalid).
Result<FolderSet> FolderSetFromJson(const nlohmann::json& j);
Result<FolderSet> FolderSetFromJson(const nlohmann::ordered_json& j);
void to_json(nlohmann::json& j, const FolderSet& f);
void to_json(nlohmann::ordered_json& j, const FolderSet& f);
void to_json(nlohmann::ordered_json& j, const FolderSetPreset& p);

// The sets without their match words (what is shown while the plugin is off).
std::vector<FolderSet> WithoutMatch(std::vector<FolderSet> sets);

// The list a save stores, from the sets sent, in order: names trimmed, sets
// without a name or without a usable id dropped, match words normalised (a
// set sent without any keeps its stored ones while the plugin is off),
// folders trimmed with empty entries and repeats dropped, a missing id made
// from the name. Fails with kConflict when two names differ only in letter
// case, and with kInvalid when an absolute folder is one that cannot hold
// app data (see UnsafeDataLocation); the text is the answer to give.
Result<std::vector<FolderSet>> SaveFolderSets(const std::vector<FolderSet>& sent,
                                              const std::vector<FolderSet>& stored, bool homelab,
                                              std::string_view dataRoot);

}  // namespace quorl::storage
