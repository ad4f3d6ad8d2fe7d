/*
 * Reads, migrates and writes the daemon's settings as settings.json under a data root.
 * decodeSettings parses the text, reads each optional member and maps parse or type errors to
 * kInvalid; migrate then moves legacy fields into their current ones. encodeSettings writes back
 * only what is set. loadSettings falls back to defaults on any failure, while saveSettingsLocked
 * moves an unreadable file aside before writing. updateSettings runs load, change and save under
 * one process-wide mutex.
 */
#include "daemon/settings.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"

namespace quorl::daemon {
namespace {

using Json = nlohmann::ordered_json;

// Reads member key of j into out when present and not null; throws
// nlohmann::json::type_error on a wrong type (turned into kInvalid above).
template <typename T>
void readMember(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->template get<T>();
}

FolderSet folderSetFromJson(const Json& j) {
  auto f = storage::FolderSetFromJson(j);
  // Turns the library's error into an exception so that the catch in decodeSettings reports it as
  // kInvalid.
  if (!f) throw std::invalid_argument(f.error().message());
  return std::move(*f);
}

std::vector<FolderSet> folderSetsFromJson(const Json& j, const char* key) {
  std::vector<FolderSet> out;
  auto it = j.find(key);
  // Absent or null gives an empty list; any other non-array value throws.
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) throw std::invalid_argument(fmt::format("{} is not a list", key));
  for (const auto& e : *it) out.push_back(folderSetFromJson(e));
  return out;
}

void migrate(Settings& s) {
  // Each legacy field (catalogURL, storageBase, libraries) seeds its replacement only when that
  // one is empty. It is cleared either way, so a later encode never writes it back and a second
  // run changes nothing.
  if (!s.catalogURL.empty() && s.catalogs.empty()) {
    s.catalogs.push_back(catalog::Source{"default", "default", s.catalogURL, false});
  }
  s.catalogURL.clear();
  if (!s.storageBase.empty() && s.appData.empty()) s.appData.push_back(s.storageBase);
  s.storageBase.clear();
  if (!s.libraries.empty() && s.folderSets.empty()) s.folderSets = s.libraries;
  s.libraries.clear();
  bool hasEbooks = false;
  for (const auto& f : s.folderSets) hasEbooks = hasEbooks || f.name == "Ebooks";
  // Without an Ebooks set, each set named Books that matches exactly "BOOK" is renamed Ebooks and
  // widened to "EBOOK|BOOK"; a Books set with any other match is left alone.
  if (!hasEbooks) {
    for (auto& f : s.folderSets) {
      if (f.name == "Books" && f.match == "BOOK") {
        f.name = "Ebooks";
        f.match = "EBOOK|BOOK";
      }
    }
  }
}

std::string badFileName(const std::string& path) {
  // The stamp is UTC in a fixed compact form, well under the 32-byte buffer.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string base = path + ".bad-" + stamp;
  std::string name = base;
  // If the stamped name is taken, .1, .2 and so on are appended until a free name is found, so
  // existing set-aside files are not reused.
  for (int i = 1; PathExists(name); ++i) name = fmt::format("{}.{}", base, i);
  return name;
}

}  // namespace

std::string settingsPath(const std::string& dataRoot) { return dataRoot + "/settings.json"; }

Result<Settings> decodeSettings(const std::string& text) {
  Settings s;
  try {
    // Malformed JSON and wrong member types throw and are caught below as kInvalid; a bad catalog
    // source returns its own error directly.
    Json j = Json::parse(text);
    if (!j.is_object()) return Fail("settings are not a JSON object", ErrorKind::kInvalid);
    readMember(j, "catalogURL", s.catalogURL);
    if (auto it = j.find("catalogs"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return Fail("catalogs is not a list", ErrorKind::kInvalid);
      for (const auto& e : *it) {
        QUORL_ASSIGN_OR_RETURN(auto src, catalog::SourceFromJson(e));
        s.catalogs.push_back(std::move(src));
      }
    }
    readMember(j, "defaultEngine", s.defaultEngine);
    readMember(j, "disabledEngines", s.disabledEngines);
    readMember(j, "disabledPlugins", s.disabledPlugins);
    readMember(j, "appData", s.appData);
    readMember(j, "storageBase", s.storageBase);
    s.folderSets = folderSetsFromJson(j, "folderSets");
    s.libraries = folderSetsFromJson(j, "libraries");
    readMember(j, "wizardDetail", s.wizardDetail);
    readMember(j, "defaultNetwork", s.defaultNetwork);
    readMember(j, "defaultNetworkFor", s.defaultNetworkFor);
    readMember(j, "defaultRestartFor", s.defaultRestartFor);
    readMember(j, "catalogRefresh", s.catalogRefresh);
    readMember(j, "setupDone", s.setupDone);
    readMember(j, "catalogBootstrapped", s.catalogBootstrapped);
    readMember(j, "catalogDefaults", s.catalogDefaults);
    // instance and namesLink are created whenever present, even with no members set.
    if (auto it = j.find("instance"); it != j.end() && !it->is_null()) {
      Instance in;
      readMember(*it, "id", in.id);
      readMember(*it, "name", in.name);
      s.instance = in;
    }
    if (auto it = j.find("namesLink"); it != j.end() && !it->is_null()) {
      NamesLink l;
      readMember(*it, "url", l.url);
      readMember(*it, "key", l.key);
      readMember(*it, "proxyName", l.proxyName);
      s.namesLink = l;
    }
  } catch (const std::exception& e) {
    return Failf(ErrorKind::kInvalid, "{}", e.what());
  }
  migrate(s);
  return s;
}

std::string encodeSettings(const Settings& s) {
  Json j = Json::object();
  // Zero, false and empty values are omitted, so defaults round-trip as absent keys.
  if (!s.catalogURL.empty()) j["catalogURL"] = s.catalogURL;
  if (!s.catalogs.empty()) {
    Json list = Json::array();
    for (const auto& c : s.catalogs) list.push_back(catalog::SourceToJson(c));
    j["catalogs"] = std::move(list);
  }
  if (!s.defaultEngine.empty()) j["defaultEngine"] = s.defaultEngine;
  if (!s.disabledEngines.empty()) j["disabledEngines"] = s.disabledEngines;
  if (!s.disabledPlugins.empty()) j["disabledPlugins"] = s.disabledPlugins;
  if (!s.appData.empty()) j["appData"] = s.appData;
  if (!s.storageBase.empty()) j["storageBase"] = s.storageBase;
  auto sets = [](const std::vector<FolderSet>& v) {
    Json list = Json::array();
    for (const auto& f : v) list.push_back(f);
    return list;
  };
  if (!s.folderSets.empty()) j["folderSets"] = sets(s.folderSets);
  if (!s.libraries.empty()) j["libraries"] = sets(s.libraries);
  if (s.wizardDetail != 0) j["wizardDetail"] = s.wizardDetail;
  if (!s.defaultNetwork.empty()) j["defaultNetwork"] = s.defaultNetwork;
  if (!s.defaultNetworkFor.empty()) j["defaultNetworkFor"] = s.defaultNetworkFor;
  if (!s.defaultRestartFor.empty()) j["defaultRestartFor"] = s.defaultRestartFor;
  if (!s.catalogRefresh.empty()) j["catalogRefresh"] = s.catalogRefresh;
  if (s.setupDone) j["setupDone"] = true;
  if (s.catalogBootstrapped) j["catalogBootstrapped"] = true;
  if (!s.catalogDefaults.empty()) j["catalogDefaults"] = s.catalogDefaults;
  // instance always writes both id and name; namesLink always writes url, even when it is empty.
  if (s.instance) j["instance"] = Json{{"id", s.instance->id}, {"name", s.instance->name}};
  if (s.namesLink) {
    Json l = Json::object();
    l["url"] = s.namesLink->url;
    if (!s.namesLink->key.empty()) l["key"] = s.namesLink->key;
    if (!s.namesLink->proxyName.empty()) l["proxyName"] = s.namesLink->proxyName;
    j["namesLink"] = std::move(l);
  }
  if (j.empty()) return "{}\n";
  return j.dump(2) + "\n";
}

Settings loadSettings(const std::string& dataRoot) {
  std::string path = settingsPath(dataRoot);
  auto text = ReadFile(path);
  // A missing file is normal and silent, and any other read error is logged. Defaults are returned
  // either way, so loading never fails.
  if (!text) {
    if (!text.error().Is(ErrorKind::kNotFound)) {
      Logf("settings: cannot read {}: {} (it is kept aside before the next save)", path,
           text.error());
    }
    return Settings{};
  }
  auto s = decodeSettings(*text);
  if (!s) {
    Logf("settings: ignoring unparseable {}: {}", path, s.error());
    return Settings{};
  }
  return std::move(*s);
}

// Serializes settings writes within this process, and is initialized once, thread-safely, on first
// use.
std::mutex& settingsLock() {
  static std::mutex mu;
  return mu;
}

Status saveSettingsLocked(const std::string& dataRoot, const Settings& s) {
  std::string path = settingsPath(dataRoot);
  // A file that exists but does not read or parse holds settings we could not
  // load (catalog sources, the pairing key, the instance identity): keep it.
  auto old = ReadFile(path);
  // The file counts as damaged when it reads but does not decode, or when it cannot be read for
  // any reason other than not existing. A missing file is simply created.
  bool bad = old ? !decodeSettings(*old).has_value() : !old.error().Is(ErrorKind::kNotFound);
  if (bad) {
    std::string aside = badFileName(path);
    // If the file cannot be moved aside, nothing is written and the rename error is returned.
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
      return Fail(Error::Wrap("keep damaged settings aside", ErrnoError("rename " + path)));
    }
    Logf("settings: {} could not be read; kept it as {} and wrote new settings", path, aside);
  }
  // Mode 0600, since the file may hold the names link key.
  return WriteFileAtomic(path, encodeSettings(s), 0600);
}

Status updateSettings(const std::string& dataRoot,
                      const std::function<void(Settings&)>& change) {
  // The lock spans load, change and save, so two updates cannot each read the old file and lose
  // the other's change. change must not call updateSettings itself, because std::mutex is not
  // recursive.
  std::lock_guard<std::mutex> lock(settingsLock());
  Settings s = loadSettings(dataRoot);
  change(s);
  return saveSettingsLocked(dataRoot, s);
}

}  // namespace quorl::daemon
