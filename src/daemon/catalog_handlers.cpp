// Catalog source routes: list, add, rename, enable or disable, refresh,
// reorder and delete catalog sources. Two copies are kept in step: the
// "catalogs" list in settings.json and the catalog cache's source list. Every
// change is a read-modify-write of the whole list under the settings lock
// (so two changes at once never lose one), stored in the settings first and
// handed to the cache only when that succeeded.
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "daemon/catalog_ids.h"
#include "daemon/server.h"
#include "daemon/settings.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"

namespace quorl::daemon {
namespace {

using Json = nlohmann::ordered_json;
// Bounds the first fetch of a newly added source and each manual refresh. The deadline is laid on
// the request's own context when it has one, else on a background one.
constexpr auto kFetchLimit = std::chrono::seconds(120);
// Request bodies are read up to 1 MiB (1 << 20 bytes).
constexpr std::size_t kBodyLimit = 1 << 20;

// One source as the list route shows it. "enabled" is the inverse of the stored disabled flag.
// "icon" and "fetchedAt" appear only when the cache has a non-empty icon or a non-zero fetch time,
// so a source never fetched has no "fetchedAt".
Json catalogInfo(const catalog::Cache& cat, const catalog::Source& s) {
  Json j;
  j["id"] = s.id;
  j["name"] = s.name;
  j["url"] = s.url;
  j["apps"] = cat.AppCount(s.id);
  j["enabled"] = !s.disabled;
  if (auto icon = cat.CatalogIcon(s.id); !icon.empty()) j["icon"] = icon;
  if (auto at = cat.FetchedAt(s.id); at != Clock::SysTime{}) {
    j["fetchedAt"] = FormatRFC3339Local(at);
  }
  return j;
}

// The request body as a JSON object; nullopt when it is not one.
std::optional<nlohmann::json> readObject(http::Request& r) {
  auto body = r.ReadBody(kBodyLimit);
  if (!body) return std::nullopt;
  // Parsing with exceptions off gives a discarded value on bad JSON. That case and valid
  // non-object values such as arrays both become nullopt.
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A string member matched without regard to case; nullopt on a wrong type.
std::optional<std::string> stringMember(const nlohmann::json& j, std::string_view key) {
  // The first key equal to key, ignoring case, wins, so {"NAME": ...} is read as "name". A missing
  // or null member gives an empty string, which the required-name checks then refuse.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!EqualFold(it.key(), key)) continue;
    if (it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  return std::string();
}

}  // namespace

// Runs change on the cache's current list under the settings lock; when it
// returns true the list is stored (extra edits the rest of the settings) and
// handed to the cache. Returns false after answering an error itself.
template <typename Change>
static bool changeSources(Server& s, http::ResponseWriter& w, Change&& change,
                          const std::function<void(Settings&)>& extra = nullptr) {
  // Held across read, change, save and SetSources, so a second change waits and then starts from
  // the list the first one stored. The lock is released before the caller does any fetch.
  std::lock_guard<std::mutex> lock(settingsLock());
  // The list comes from the cache. The remaining settings fields are reloaded from disk below, so
  // extra edits the stored values.
  std::vector<catalog::Source> list = s.cat().Sources();
  if (!change(list)) return false;
  Settings settings = loadSettings(s.quorlRoot());
  settings.catalogs = list;
  if (extra) extra(settings);
  if (auto st = saveSettingsLocked(s.quorlRoot(), settings); !st) {
    http::Error(w, "persist: " + st.error().message(), 500);
    return false;
  }
  // Reached only after the save succeeded, so after a failed save both copies keep the old list.
  s.cat().SetSources(std::move(list));
  return true;
}

void Server::handleCatalogs(http::ResponseWriter& w, http::Request& r) {
  if (r.method() == "GET") {
    Json list = Json::array();
    for (const auto& src : cat_->Sources()) list.push_back(catalogInfo(*cat_, src));
    // The seed is appended last with the fixed id "local" and "builtin": true. It is not one of
    // Sources(), so it has an empty url, no fetch time and is always shown enabled.
    if (cat_->LocalSeed()) {
      Json seed;
      seed["id"] = "local";
      seed["name"] = "local seed";
      seed["url"] = "";
      seed["apps"] = cat_->AppCount("local");
      seed["enabled"] = true;
      if (auto icon = cat_->CatalogIcon("local"); !icon.empty()) seed["icon"] = icon;
      seed["builtin"] = true;
      list.push_back(std::move(seed));
    }
    writeJSON(w, list);
    return;
  }
  if (r.method() != "POST") {
    http::Error(w, "method not allowed", 405);
    return;
  }
  // A missing member reads as an empty string. Only a non-object body, or a non-string name or
  // url, fails here with 400.
  auto body = readObject(r);
  std::optional<std::string> name, url;
  if (body) {
    name = stringMember(*body, "name");
    url = stringMember(*body, "url");
  }
  if (!body || !name || !url) {
    http::Error(w, "invalid JSON payload", 400);
    return;
  }
  std::string n(TrimSpace(*name));
  std::string u(TrimRight(TrimSpace(*url), "/"));
  if (n.empty()) {
    http::Error(w, "catalog name required", 400);
    return;
  }
  if (auto st = catalog::ValidSourceURL(u); !st) {
    http::Error(w, st.error().message(), 400);
    return;
  }
  // The id comes from the trimmed name, so "Good One" gets "good-one". Names that slug to nothing,
  // such as "!!!", and reserved ids such as "Local" and "Reorder" are refused before anything is
  // stored.
  std::string id = slugify(n);
  if (!validSourceID(id)) {
    http::Error(w, "invalid catalog name", 400);
    return;
  }
  catalog::Source src{id, n, u, false};
  // The duplicate check runs inside the locked change, so two adds whose names slug to the same id
  // cannot both pass. "TAKEN" collides with an existing "taken".
  bool stored = changeSources(*this, w, [&](std::vector<catalog::Source>& list) {
    for (const auto& s : list) {
      if (s.id == id) {
        http::Error(w, "a catalog with that name already exists", 409);
        return false;
      }
    }
    list.push_back(src);
    return true;
  });
  if (!stored) return;
  // The fetch runs after the lock is released, so a slow endpoint does not hold up other list
  // changes.
  auto ctx = Context::WithTimeout(r.ctx() ? r.ctx() : Context::Background(), kFetchLimit);
  auto fetched = cat_->RefreshOne(ctx, id);
  // The source is added either way: the answer says so, and why its apps
  // are not there yet when the first fetch failed (a later refresh retries).
  Json info;
  info["id"] = id;
  info["name"] = n;
  info["url"] = u;
  info["apps"] = cat_->AppCount(id);
  if (!fetched) info["fetchError"] = fetched.error().message();
  writeJSON(w, info);
}

void Server::handleCatalogRoutes(http::ResponseWriter& w, http::Request& r) {
  // The path after the prefix is split on "/": "taken/toggle" gives {"taken", "toggle"}. parts[0]
  // is the source id on every route except reorder.
  std::string_view rest = TrimPrefix(r.path(), "/api/catalogs/");
  std::vector<std::string> parts = Split(rest, "/");
  const std::string& id = parts[0];
  auto findIn = [&](std::vector<catalog::Source>& list) -> catalog::Source* {
    for (auto& s : list) {
      if (s.id == id) return &s;
    }
    return nullptr;
  };

  // Tested before the per-id routes, so a POST to a source with id "reorder" would always reach
  // this branch. validSourceID refuses that id for this reason.
  if (r.method() == "POST" && id == "reorder") {
    auto body = readObject(r);
    std::vector<std::string> order;
    try {
      if (!body) throw std::invalid_argument("not an object");
      if (auto it = body->find("order"); it != body->end() && !it->is_null()) {
        // A missing or null "order" leaves the order empty. A value that is not an array of
        // strings throws and becomes 400.
        order = it->get<std::vector<std::string>>();
      }
    } catch (const std::exception&) {
      http::Error(w, "invalid JSON payload", 400);
      return;
    }
    bool stored = changeSources(*this, w, [&](std::vector<catalog::Source>& list) {
      std::vector<catalog::Source> next;
      std::vector<bool> taken(list.size(), false);
      // Wanted ids are taken in request order; unknown ids and repeats match nothing. For example,
      // ["x","c","a","c"] on [a,b,c] yields c, a.
      for (const auto& want : order) {
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (!taken[i] && list[i].id == want) {
            taken[i] = true;
            next.push_back(list[i]);
            break;
          }
        }
      }
      // Sources the request left out follow the named ones in their previous order, giving c, a, b
      // in that example. An empty order keeps the list as it was, but it is still stored.
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (!taken[i]) next.push_back(list[i]);
      }
      list = std::move(next);
      return true;
    });
    if (!stored) return;
    w.headers().Set("Content-Type", "application/json");
    (void)w.Write(R"({"status":"reordered"})");
    return;
  }

  // Refresh does not change the stored list, so it takes no settings lock. An unknown id fails
  // inside RefreshOne and is answered 502, like a fetch error.
  if (r.method() == "POST" && parts.size() == 2 && parts[1] == "refresh") {
    auto ctx = Context::WithTimeout(r.ctx() ? r.ctx() : Context::Background(), kFetchLimit);
    if (auto st = cat_->RefreshOne(ctx, id); !st) {
      http::Error(w, st.error().message(), 502);
      return;
    }
    Json info;
    info["id"] = id;
    info["apps"] = cat_->AppCount(id);
    writeJSON(w, info);
    return;
  }

  if (r.method() == "POST" && parts.size() == 2 && parts[1] == "toggle") {
    auto body = readObject(r);
    // A missing or null "enabled" means false, so an empty object disables the source. A
    // non-boolean value throws and becomes 400.
    bool enabled = false;
    try {
      if (!body) throw std::invalid_argument("not an object");
      if (auto it = body->find("enabled"); it != body->end() && !it->is_null()) {
        enabled = it->get<bool>();
      }
    } catch (const std::exception&) {
      http::Error(w, "invalid JSON payload", 400);
      return;
    }
    bool stored = changeSources(*this, w, [&](std::vector<catalog::Source>& list) {
      catalog::Source* s = findIn(list);
      if (!s) {
        http::Error(w, "no such catalog", 404);
        return false;
      }
      s->disabled = !enabled;
      return true;
    });
    if (!stored) return;
    Json info;
    info["id"] = id;
    info["apps"] = cat_->AppCount(id);
    info["enabled"] = enabled;
    writeJSON(w, info);
    return;
  }

  // Rename keeps the id, so the source's cache folder and route path stay the same; only the
  // display name changes.
  if (r.method() == "POST" && parts.size() == 1) {
    auto body = readObject(r);
    std::optional<std::string> name;
    if (body) name = stringMember(*body, "name");
    if (!body || !name) {
      http::Error(w, "invalid JSON payload", 400);
      return;
    }
    std::string n(TrimSpace(*name));
    if (n.empty()) {
      http::Error(w, "catalog name required", 400);
      return;
    }
    bool stored = changeSources(*this, w, [&](std::vector<catalog::Source>& list) {
      catalog::Source* s = findIn(list);
      if (!s) {
        http::Error(w, "no such catalog", 404);
        return false;
      }
      s->name = n;
      return true;
    });
    if (!stored) return;
    Json out;
    out["name"] = n;
    out["status"] = "renamed";
    writeJSON(w, out);
    return;
  }

  if (r.method() == "DELETE" && parts.size() == 1) {
    // "local" is the seed, not a stored source. Deleting it skips the settings entirely, so no
    // settings file is written, and only removes its cached files.
    if (id != "local") {
      bool stored = changeSources(
          *this, w,
          [&](std::vector<catalog::Source>& list) {
            auto before = list.size();
            std::erase_if(list, [&](const catalog::Source& s) { return s.id == id; });
            if (list.size() == before) {
              http::Error(w, "no such catalog", 404);
              return false;
            }
            return true;
          },
          [](Settings& s) { s.catalogBootstrapped = true; });
      if (!stored) return;
    }
    // Cache files are removed only after neither list names the source any more. If removal fails,
    // the source is already gone from both lists and the answer is 500.
    if (auto st = cat_->RemoveSourceFiles(id); !st) {
      http::Error(w, "remove cache: " + st.error().message(), 500);
      return;
    }
    w.headers().Set("Content-Type", "application/json");
    (void)w.Write(R"({"status":"deleted"})");
    return;
  }

  http::Error(w, "not found", 404);
}

}  // namespace quorl::daemon
