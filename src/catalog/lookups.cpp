// Lookups by app id or image in the cached catalogs: manifests (fetched and
// cached on first use), catalog records, images, tag schemes and icon files.
#include <sys/stat.h>

#include "base/file.h"
#include "base/text.h"
#include "catalog/cache.h"
#include "catalog/catalog_json.h"
#include "catalog/files.h"

namespace quorl::catalog {
namespace {

using internal::Json;

// stat follows symlinks, and any existing entry that is not a folder counts.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

// Reads a cached manifest from the catalog's folder first. Otherwise it fetches
// "manifests/<SafeID>.yaml" from the source with that id, so "../x" asks for "x.yaml". When
// folderOf gives no folder, nothing is read from or written to the cache, but the fetch still
// happens.
Result<std::string> Cache::Manifest(const ContextPtr& ctx, std::string_view catalogID,
                                    std::string_view appID) const {
  const std::string file = SafeID(appID) + ".yaml";
  auto folder = folderOf(catalogID, false);
  if (folder) {
    if (auto cached = ReadFile(*folder + "/manifests/" + file)) return std::move(*cached);
  }
  std::optional<Source> src;
  // Only entries from Sources() are searched, so an id with no such source ends with the not-found
  // error below.
  for (auto& s : Sources()) {
    if (s.id == catalogID) {
      src = s;
      break;
    }
  }
  if (!src) return Failf(ErrorKind::kNotFound, "no such catalog {}", Quote(catalogID));
  QUORL_ASSIGN_OR_RETURN(std::string body, fetch(ctx, *src, "manifests/" + file));
  // Caching is a convenience: the manifest is answered even when it fails.
  if (folder && MakeDirs(*folder + "/manifests", 0755)) {
    (void)internal::writeAtomic(*folder + "/manifests/" + file, body);
  }
  return body;
}

// Tries the seed only when LocalSeed reports one, then each source in order. A failure returns the
// last source's error, and the seed's error is never reported.
Result<std::string> Cache::ManifestAny(const ContextPtr& ctx, std::string_view appID) const {
  std::optional<Error> last;
  if (LocalSeed()) {
    auto m = Manifest(ctx, "local", appID);
    if (m) return m;
  }
  for (const auto& s : Sources()) {
    auto m = Manifest(ctx, s.id, appID);
    if (m) return m;
    last = m.error();
  }
  if (last) return Fail(*last);
  return Failf(ErrorKind::kNotFound, "manifest {} not found in any catalog", Quote(appID));
}

// Reads under a shared lock on mu_. An unreadable or unparsable file yields no entry rather than
// an error. With the host filter on, an entry's own "os" list overrides the catalog's list, and an
// empty list means any host. If an earlier entry is filtered out, a later one with the same id can
// still match.
Result<std::optional<Entry>> Cache::lookupEntry(const Catalog& c, std::string_view appID,
                                                bool hostFilter) const {
  std::shared_lock lock(mu_);
  auto text = ReadFile(c.folder + "/catalog.json");
  if (!text) return std::optional<Entry>();
  auto parsed = internal::parseTyped(*text);
  if (!parsed) return std::optional<Entry>();
  for (auto& e : parsed->apps) {
    if (e.id != appID) continue;
    if (hostFilter && runsOn_) {
      const auto& os = e.os.empty() ? parsed->os : e.os;
      if (!os.empty() && !runsOn_(os)) continue;
    }
    e.image = std::string(TrimSpace(e.image));
    return std::optional<Entry>(std::move(e));
  }
  return std::optional<Entry>();
}

Result<AppFound> Cache::AppEntry(const ContextPtr& ctx, std::string_view catalogID,
                                 std::string_view appID) const {
  // With a named catalog, the record is optional and falls back to an Entry carrying only the id.
  // Only the manifest fetch can fail.
  if (!catalogID.empty()) {
    Entry entry;
    if (auto folder = folderOf(catalogID, false)) {
      auto found = lookupEntry(Catalog{std::string(catalogID), "", *folder, catalogID == "local"},
                               appID, false);
      if (found && *found) entry = std::move(**found);
    }
    if (entry.id.empty()) entry.id = std::string(appID);
    QUORL_ASSIGN_OR_RETURN(std::string manifest, Manifest(ctx, catalogID, appID));
    return AppFound{std::move(entry), std::move(manifest)};
  }

  // Two passes over the same order. The first requires a record that suits this host; the second
  // only needs a manifest.
  const std::vector<Catalog> candidates = lookupOrder();
  std::optional<Error> last;
  // First the catalogs that list the app for this host, with their record.
  for (const Catalog& c : candidates) {
    auto found = lookupEntry(c, appID, true);
    if (!found || !*found) continue;
    auto m = Manifest(ctx, c.id, appID);
    if (m) return AppFound{std::move(**found), std::move(*m)};
    if (!c.seed) last = m.error();
  }
  // Then any catalog that serves the manifest, with only the id known.
  for (const Catalog& c : candidates) {
    auto m = Manifest(ctx, c.id, appID);
    if (m) {
      Entry e;
      e.id = std::string(appID);
      return AppFound{std::move(e), std::move(*m)};
    }
    // The seed is never fetched: its miss is no failure worth telling.
    if (!c.seed) last = m.error();
  }
  if (last) return Fail(*last);
  return Failf(ErrorKind::kNotFound, "manifest {} not found in any catalog", Quote(appID));
}

// The first catalog in lookupOrder with a non-empty image wins. Only the first entry with the id
// counts, and an empty image moves on to the next catalog.
std::string Cache::AppImage(std::string_view appID) const {
  if (appID.empty()) return "";
  std::shared_lock lock(mu_);
  for (const Catalog& c : lookupOrder()) {
    auto text = ReadFile(c.folder + "/catalog.json");
    if (!text) continue;
    auto top = internal::parseCatalog(*text);
    std::vector<const Json*> apps;
    if (!top || !internal::appObjects(*top, apps)) continue;
    std::string image;
    bool parsed = true, found = false;
    for (const Json* app : apps) {
      std::string id, img;
      if (!internal::textMember(*app, "id", id) || !internal::textMember(*app, "image", img)) {
        parsed = false;
        break;
      }
      if (id == appID && !found) {
        found = true;
        image = std::string(TrimSpace(img));
      }
    }
    // A member of another type anywhere in the file makes it unreadable.
    if (!parsed) continue;
    if (!image.empty()) return image;
  }
  return "";
}

// Finds the first entry whose image equals the trimmed input and has at least one variant; entry
// images are not trimmed here. Variants [{"id":"1.2","aliases":["1","latest"]}] give tags
// ["1.2","1","latest"] and map "1" and "latest" to "1.2". A variant without an id is dropped along
// with its aliases.
std::optional<TagSchemeResult> Cache::TagScheme(std::string_view imageIn) const {
  const std::string image(TrimSpace(imageIn));
  if (image.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  for (const Catalog& c : lookupOrder()) {
    auto text = ReadFile(c.folder + "/catalog.json");
    if (!text) continue;
    auto top = internal::parseCatalog(*text);
    std::vector<const Json*> apps;
    if (!top || !internal::appObjects(*top, apps)) continue;
    struct V {
      std::string id;
      std::vector<std::string> aliases;
    };
    std::optional<std::vector<V>> match;
    bool parsed = true;
    for (const Json* app : apps) {
      std::string img;
      std::vector<V> vs;
      if (!internal::textMember(*app, "image", img)) parsed = false;
      // variants that are not an array, or any bad element, mark the file unreadable. The loop
      // condition then stops at once.
      if (auto it = app->find("variants"); parsed && it != app->end() && !it->is_null()) {
        if (!it->is_array()) parsed = false;
        for (auto v = it->begin(); parsed && v != it->end(); ++v) {
          V one;
          if (v->is_null()) {
            vs.push_back(one);
          } else if (!v->is_object() || !internal::textMember(*v, "id", one.id) ||
                     !internal::textListMember(*v, "aliases", one.aliases)) {
            parsed = false;
          } else {
            vs.push_back(std::move(one));
          }
        }
      }
      if (!parsed) break;
      // An entry with the image but no variants does not end the search.
      if (!match && img == image && !vs.empty()) match = std::move(vs);
    }
    if (!parsed || !match) continue;
    TagSchemeResult out;
    for (const V& v : *match) {
      if (v.id.empty()) continue;
      out.tags.push_back(v.id);
      for (const auto& a : v.aliases) {
        if (a.empty() || a == v.id) continue;
        out.tags.push_back(a);
        out.aliasOf[a] = v.id;
      }
    }
    return out;
  }
  return std::nullopt;
}

// Icons are stored as "<SafeID>.<ext>". The first source with such a name wins, and sorting makes
// the pick stable when several extensions exist.
std::string Cache::AppIconPath(std::string_view appID) const {
  const std::string prefix = SafeID(appID) + ".";
  for (const auto& s : Sources()) {
    auto folder = folderOf(s.id, true);
    if (!folder) continue;
    std::string name = internal::firstWithPrefix(internal::listNames(*folder + "/icons"), prefix);
    if (!name.empty()) return *folder + "/icons/" + name;
  }
  return "";
}

std::string Cache::LegacyIconPath(std::string_view name) const {
  const std::string safe = SafeID(name);
  // "/" is SafeID's answer for a name that cleans to nothing or a parent.
  if (safe == "/") return "";
  // The root's own icons folder is searched before any source folder.
  if (std::string p = dir_ + "/icons/" + safe; isRegularFile(p)) return p;
  for (const auto& s : Sources()) {
    auto folder = folderOf(s.id, true);
    if (!folder) continue;
    if (std::string p = *folder + "/icons/" + safe; isRegularFile(p)) return p;
  }
  return "";
}

std::string Cache::FilePath(std::string_view rel) const {
  // Rooting rel at "/" before CleanPath keeps leading ".." parts from climbing above dir_.
  return dir_ + CleanPath("/" + std::string(rel));
}

}  // namespace quorl::catalog
