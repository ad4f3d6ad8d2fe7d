// The daemon's own settings: one JSON file, settings.json, in the data root.
// There is no settings object kept in memory: readers call loadSettings
// whenever they need a value (no lock; the atomic rename makes every read see a
// whole file), and every change is a read-modify-write under the one
// process-wide settings lock, normally through updateSettings.
// All functions are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "catalog/source.h"
#include "storage/folder_sets.h"

namespace quorl::daemon {

// A named group of host folders ("Movies", "Ebooks", ...).
using FolderSet = storage::FolderSet;

// This daemon's identity towards a name provider.
struct Instance {
  std::string id;
  std::string name;

  bool operator==(const Instance&) const = default;
};

// The link to a remote name proxy.
struct NamesLink {
  std::string url;
  std::string key;        // the pairing key; omitted when empty
  std::string proxyName;  // omitted when empty

  bool operator==(const NamesLink&) const = default;
};

// The whole settings file. Every key is left out of the file when its value is
// empty, zero or false. Legacy keys (catalogURL, storageBase, libraries) are
// migrated on load and never written again.
struct Settings {
  std::string catalogURL;  // legacy
  std::vector<catalog::Source> catalogs;
  std::string defaultEngine;
  std::vector<std::string> disabledEngines;
  std::vector<std::string> disabledPlugins;
  std::vector<std::string> appData;
  std::string storageBase;  // legacy
  std::vector<FolderSet> folderSets;
  std::vector<FolderSet> libraries;  // legacy
  std::int64_t wizardDetail = 0;
  std::string defaultNetwork;  // legacy shared default network
  std::map<std::string, std::string> defaultNetworkFor;
  std::map<std::string, std::string> defaultRestartFor;
  std::string catalogRefresh;
  bool setupDone = false;
  bool catalogBootstrapped = false;
  std::vector<std::string> catalogDefaults;
  std::optional<Instance> instance;
  std::optional<NamesLink> namesLink;

  bool operator==(const Settings&) const = default;
};

// The path of settings.json in the data root.
std::string settingsPath(const std::string& dataRoot);

// Reads settings.json with the legacy keys migrated. Never fails: a missing
// file reads as empty settings silently; an unreadable or unparseable one is
// logged and reads as empty settings (the next write sets it aside first, see
// saveSettingsLocked).
Settings loadSettings(const std::string& dataRoot);

// The JSON text of the file: indented by two spaces, keys in their fixed
// order, one final newline. Empty settings give "{}\n".
std::string encodeSettings(const Settings& s);
// Decodes and migrates a file's text; fails (kInvalid) when it is not a JSON
// object of the expected shape.
Result<Settings> decodeSettings(const std::string& text);

// The one settings lock. A caller that must do more between load and save than
// a change function allows holds it around loadSettings, its change and
// saveSettingsLocked.
std::mutex& settingsLock();

// Writes the whole file atomically with mode 0600. Must be called with
// settingsLock() held. When the file on disk exists but cannot be read or
// parsed it is first moved aside to "settings.json.bad-<time>" (and that is
// logged), so a damaged file is never silently overwritten; when it cannot be
// moved aside the save fails and nothing is written.
Status saveSettingsLocked(const std::string& dataRoot, const Settings& s);

// Takes the settings lock, loads, applies change, saves; returns the save's
// error. A change that does nothing still rewrites the file.
Status updateSettings(const std::string& dataRoot, const std::function<void(Settings&)>& change);

}  // namespace quorl::daemon
