// The merged app list of the App Store: one entry per app id over the enabled
// catalogs and the local seed, each with a record of every catalog offering it.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "base/file.h"
#include "base/text.h"
#include "catalog/cache.h"
#include "catalog/catalog_json.h"
#include "catalog/files.h"

namespace quorl::catalog {
namespace {

using internal::Json;

// A missing key and a non-string value both yield "", so callers cannot tell them apart.
std::string textOr(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// True only for a string with at least one char: {"id":5} and {"id":""} both fail.
bool nonEmptyText(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Copies the member, or gives null when it is absent, so each record always has the key.
Json memberOrNull(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() ? *it : Json();
}

// The app's own non-empty os texts when it lists any, else the catalog's.
std::vector<std::string> effectiveOS(const Json& app, const std::vector<std::string>& catalogOS) {
  // Example: ["", "freebsd"] gives ["freebsd"]; ["", null] falls back to the catalog's list, which
  // may itself be empty.
  std::vector<std::string> own;
  if (auto it = app.find("os"); it != app.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string() && !v.get_ref<const std::string&>().empty()) own.push_back(v);
    }
  }
  return own.empty() ? catalogOS : own;
}

}  // namespace

std::string Cache::cachedIcon(const std::string& sourceID, std::string_view appID,
                              const std::vector<std::string>& names) {
  // Example: app "app" with names {"app.png"} gives "/catalog/a/icons/app.png"; app "ap" looks for
  // "ap." and gives "".
  std::string name = internal::firstWithPrefix(names, SafeID(appID) + ".");
  return name.empty() ? "" : "/catalog/" + sourceID + "/icons/" + name;
}

void Cache::SetRunsOn(RunsOnFn runsOn) {
  runsOn_ = std::move(runsOn);
  std::lock_guard lock(mergedMu_);
  // The filter is not part of the kept key, so clearing the key makes the next Merged rebuild.
  mergedKey_.clear();
}

// The key changes whenever an input of buildMerged may have changed: each source's id and name
// with their lengths (so "ab"+"c" differs from "a"+"bc"), and the stat identity of each
// catalog.json, catalog folder and, except for the seed, icons folder.
std::string Cache::mergedInputs(const std::vector<Catalog>& catalogs) const {
  std::string key;
  auto identity = [&key](const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // A missing path still adds a marker, so its later appearance changes the key.
      key += "-;";
      return;
    }
    key += fmt::format("{}.{}.{}.{}.{}.{}.{};", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  };
  for (const Catalog& c : catalogs) {
    key += fmt::format("{}:{}:{}:{}|", c.id.size(), c.id, c.name.size(), c.name);
    identity(c.folder + "/catalog.json");
    // The folder's own times change when a file such as icon.svg is added to it or removed.
    identity(c.folder);
    if (!c.seed) identity(c.folder + "/icons");
  }
  return key;
}

Result<std::string> Cache::Merged() const {
  std::shared_lock lock(mu_);
  const std::vector<Catalog> catalogs = lookupOrder();
  std::string key = mergedInputs(catalogs);
  {
    std::lock_guard memo(mergedMu_);
    // An empty stored key never matches, which is how SetRunsOn forces a rebuild.
    if (!mergedKey_.empty() && mergedKey_ == key) return merged_;
  }
  auto out = buildMerged(catalogs);
  // Only a successful build is kept; after a failure the earlier kept answer stays.
  if (out) {
    std::lock_guard memo(mergedMu_);
    mergedKey_ = std::move(key);
    merged_ = *out;
  }
  return out;
}

Result<std::string> Cache::buildMerged(const std::vector<Catalog>& catalogs) const {
  std::vector<Json> entries;
  std::map<std::string, std::size_t, std::less<>> byID;

  for (const Catalog& cat : catalogs) {
    auto text = ReadFile(cat.folder + "/catalog.json");
    // A missing or unparsable catalog, or one whose os or apps member has the wrong shape, adds
    // nothing and raises no error.
    if (!text) continue;
    auto top = internal::parseCatalog(*text);
    if (!top) continue;
    std::vector<std::string> catalogOS;
    std::vector<Json*> apps;
    if (!internal::textListMember(*top, "os", catalogOS) || !internal::appObjects(*top, apps)) {
      continue;
    }
    const std::string catalogIcon = CatalogIcon(cat.id);
    const std::vector<std::string> iconNames =
        cat.seed ? std::vector<std::string>{} : internal::listNames(cat.folder + "/icons");

    for (Json* appIn : apps) {
      if (!nonEmptyText(*appIn, "id")) continue;
      const std::string id = (*appIn)["id"];
      std::vector<std::string> os = effectiveOS(*appIn, catalogOS);
      // An app whose effective os list is empty passes whatever filter is set.
      if (runsOn_ && !os.empty() && !runsOn_(os)) continue;

      Json app = std::move(*appIn);
      if (!os.empty()) app["os"] = os;
      std::string icon, manifestURL;
      if (cat.seed) {
        icon = textOr(app, "icon");
        manifestURL = textOr(app, "manifest_url");
      } else {
        icon = cachedIcon(cat.id, id, iconNames);
        manifestURL = "/catalog/" + cat.id + "/manifests/" + SafeID(id) + ".yaml";
      }
      // The cleaned links are stored on the app before the record copies them, so the entry and
      // its first record agree.
      app["upstream_url"] = CleanLink(textOr(app, "upstream_url"));
      app["web_url"] = CleanLink(textOr(app, "web_url"));

      Json record = {
          {"catalog", cat.id},
          {"catalog_name", cat.name},
          {"catalog_icon", catalogIcon},
          {"manifest_url", manifestURL},
          {"icon", icon},
          {"image", memberOrNull(app, "image")},
          {"version", memberOrNull(app, "version")},
          {"variants", memberOrNull(app, "variants")},
          {"parts", memberOrNull(app, "parts")},
          {"description", memberOrNull(app, "description")},
          {"upstream_url", app["upstream_url"]},
          {"web_url", app["web_url"]},
      };
      // For a later duplicate only the record is added; the entry's own fields stay those of the
      // first catalog in lookup order.
      if (auto it = byID.find(id); it != byID.end()) {
        entries[it->second]["sources"].push_back(std::move(record));
        continue;
      }
      app["catalog"] = cat.id;
      app["catalog_name"] = cat.name;
      app["catalog_icon"] = catalogIcon;
      app["icon"] = icon;
      app["manifest_url"] = manifestURL;
      app["sources"] = Json::array({std::move(record)});
      // byID holds positions in entries, which stay valid because entries only grows until
      // sorting.
      byID.emplace(id, entries.size());
      entries.push_back(std::move(app));
    }
  }

  // A member the first catalog leaves empty is taken from the next that has it.
  for (Json& e : entries) {
    for (const char* key : {"icon", "description", "upstream_url", "web_url"}) {
      if (nonEmptyText(e, key)) continue;
      // sources starts with the first catalog's own record, empty for this key as well, so the
      // first later record with text wins.
      for (const Json& rec : e["sources"]) {
        if (nonEmptyText(rec, key)) {
          e[key] = rec[key];
          break;
        }
      }
    }
  }

  struct Key {
    std::string name;
    std::string id;
    std::size_t index;
  };
  std::vector<Key> order;
  order.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A missing name sorts as "", ahead of every named entry.
    order.push_back({ToLower(textOr(entries[i], "name")), textOr(entries[i], "id"), i});
  }
  std::sort(order.begin(), order.end(), [](const Key& a, const Key& b) {
    return a.name != b.name ? a.name < b.name : a.id < b.id;
  });
  Json apps = Json::array();
  for (const Key& k : order) apps.push_back(std::move(entries[k.index]));
  Json out = Json::object();
  out["apps"] = std::move(apps);
  try {
    // Compact output; the replace handler substitutes invalid UTF-8 instead of throwing, and any
    // other json exception becomes a failure.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception& e) {
    return Failf("write merged catalog: {}", e.what());
  }
}

}  // namespace quorl::catalog
