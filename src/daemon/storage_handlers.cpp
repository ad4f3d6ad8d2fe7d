// Host storage routes: engine volumes and remote folders, SMB credentials,
// the app-data locations, the folder sets and the folder browser. The rules
// live in src/storage; these handlers decode, call and reply.
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "daemon/server.h"
#include "daemon/settings.h"
#include "engine/errors.h"
#include "engine/json.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"
#include "storage/browse.h"
#include "storage/folder_sets.h"
#include "storage/locations.h"
#include "storage/remote.h"
#include "storage/volume_uses.h"

namespace quorl::daemon {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Request bodies are read up to 1 MiB (1 << 20 bytes). kCreateLimit caps one volume creation on
// the engine at twenty seconds.
constexpr std::size_t kBodyLimit = 1 << 20;
constexpr std::chrono::seconds kCreateLimit{20};
// The host account that owns what apps use.
constexpr std::int64_t kAppUid = 1000;
constexpr std::int64_t kAppGid = 1000;

// The body as a JSON object whose members named like one of keys, without
// regard to letter case, carry that exact name; nothing when it is not one.
std::optional<Json> objectBody(http::Request& r, std::initializer_list<std::string_view> keys) {
  // A body that cannot be read, for example one over the limit, yields nothing. Each caller
  // reports that as a 400.
  auto body = r.ReadBody(kBodyLimit);
  if (!body) return std::nullopt;
  // Parsing with exceptions off gives a discarded value instead of throwing, so text like "nope"
  // or "[" stops here. Arrays and scalars are refused as well.
  Json j = Json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  // A key already present with its exact spelling is left alone. Otherwise the first member that
  // matches without regard to case is renamed, so {"KIND":"smb"} becomes {"kind":"smb"}. The loop
  // breaks right after erase, because erase invalidates the iterator.
  for (auto key : keys) {
    if (j.contains(key)) continue;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (EqualFold(it.key(), key)) {
        Json v = *it;
        j.erase(it);
        j[std::string(key)] = std::move(v);
        break;
      }
    }
  }
  return j;
}

// The text member key of j ("" when absent or null); throws on another type.
std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  // A wrong type, such as {"source":1}, makes get throw Json::exception. Every handler catches
  // that and treats it as a bad body.
  return it == j.end() || it->is_null() ? "" : it->get<std::string>();
}

}  // namespace

// ---- volumes ----------------------------------------------------------------

std::map<std::string, std::vector<std::string>> Server::stackVolumeUses() const {
  // Maps each volume name to the names of the stacks whose files use it, as read from the stack
  // manager.
  return storage::StackVolumeUses(*manager_);
}

// GET lists the volumes of the request's engine, marking the ones that stacks use; a failed
// listing is a 500. POST creates a volume from a VolumeSpec; every other method gets 405.
void Server::handleVolumes(http::ResponseWriter& w, http::Request& r) {
  if (r.method() == "GET") {
    auto vols = backendForRequest(r)->Volumes(r.ctx());
    if (!vols) {
      http::Error(w, vols.error().message(), 500);
      return;
    }
    auto uses = stackVolumeUses();
    OJson list = OJson::array();
    for (const auto& v : *vols) {
      OJson entry = v;
      // usedBy is added only when at least one stack uses the volume, so unused volumes carry no
      // such member at all.
      if (auto it = uses.find(v.name); it != uses.end() && !it->second.empty()) {
        entry["usedBy"] = it->second;
      }
      list.push_back(std::move(entry));
    }
    writeJSON(w, list);
    return;
  }
  if (r.method() != "POST") {
    http::Error(w, "method not allowed", 405);
    return;
  }
  engine::VolumeSpec spec;
  bool hasOptions = false;
  auto body = objectBody(
      r, {"name", "kind", "server", "path", "user", "password", "readOnly", "driver", "options"});
  // A body that fails to convert to VolumeSpec, such as {"name":5}, is dropped. It then gets the
  // same "name required" reply as an unreadable body.
  try {
    if (body) {
      spec = body->get<engine::VolumeSpec>();
      // Explicit driver options replace the server and path checks below. For example, an nfs
      // volume with options but no path is accepted.
      hasOptions = body->contains("options") && !(*body)["options"].is_null();
    }
  } catch (const Json::exception&) {
    body.reset();
  }
  if (!body || spec.name.empty()) {
    http::Error(w, "name required", 400);
    return;
  }
  if (spec.kind == "nfs" && !hasOptions && (spec.server.empty() || spec.path.empty())) {
    http::Error(w, "nfs volume requires server and path", 400);
    return;
  }
  // For smb the path is the share name. Slashes are trimmed first, so "///" counts as no share,
  // while "/share/" passes.
  if (spec.kind == "smb" && !hasOptions && (spec.server.empty() || Trim(spec.path, "/").empty())) {
    http::Error(w, "smb volume requires server and share", 400);
    return;
  }
  // The timeout context bounds only the create call. Engine failures are reported as 502 with the
  // engine's message as it came.
  auto ctx = Context::WithTimeout(r.ctx(), kCreateLimit);
  auto made = backendForRequest(r)->CreateVolume(ctx, spec);
  if (!made) {
    http::Error(w, made.error().message(), 502);
    return;
  }
  writeJSON(w, OJson(*made));
}

void Server::handleVolumeDelete(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "DELETE") {
    http::Error(w, "method not allowed", 405);
    return;
  }
  // The volume name is everything after "/api/volumes/". A request for "/api/volumes/" alone
  // leaves the name empty and is refused.
  std::string name(TrimPrefix(r.path(), "/api/volumes/"));
  if (name.empty()) {
    http::Error(w, "name required", 400);
    return;
  }
  // Only the exact value "true" forces removal. "force=1", for example, does not.
  bool force = r.query().Get("force") == "true";
  auto st = backendForRequest(r)->RemoveVolume(r.ctx(), name, force);
  if (!st) {
    // An in-use error maps to 409, so clients can tell a mounted volume apart from other engine
    // failures, which get 502.
    http::Error(w, st.error().message(), engine::IsInUse(st.error()) ? 409 : 502);
    return;
  }
  w.headers().Set("Content-Type", "application/json");
  (void)w.Write(R"({"status":"deleted"})");
}

void Server::handleVolumeEnsure(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "POST") {
    http::Error(w, "method not allowed", 405);
    return;
  }
  std::string source;
  auto body = objectBody(r, {"source"});
  try {
    // A non-text source throws and is handled like a bad body. A missing source becomes "" and
    // fails ParseRemote below.
    if (body) source = text(*body, "source");
  } catch (const Json::exception&) {
    body.reset();
  }
  if (!body) {
    http::Error(w, "invalid JSON payload", 400);
    return;
  }
  auto folder = storage::ParseRemote(source);
  if (!folder) {
    http::Error(w, "not a remote folder (expected nfs://server/export or smb://user@server/share)",
                400);
    return;
  }
  auto backend = backendForRequest(r);
  // The engine volume named for the parsed folder is created on the request's backend; its name is
  // the reply.
  auto name = storage::EnsureRemoteVolume(r.ctx(), *backend, *folder);
  if (!name) {
    http::Error(w, name.error().message(), 502);
    return;
  }
  writeJSON(w, OJson{{"name", *name}});
}

void Server::handleSMBCredentials(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "POST") {
    http::Error(w, "method not allowed", 405);
    return;
  }
  std::string server, user, password;
  auto body = objectBody(r, {"server", "user", "password"});
  try {
    if (body) {
      server = text(*body, "server");
      user = text(*body, "user");
      password = text(*body, "password");
    }
  } catch (const Json::exception&) {
    body.reset();
  }
  if (!body || server.empty() || user.empty()) {
    http::Error(w, "server and user required", 400);
    return;
  }
  // Credentials go to the backend that supports remote volumes, not to the request's backend. When
  // no engine has that support, the request is refused with 400.
  auto backend = remoteVolumeBackend();
  if (!backend) {
    http::Error(w, "no engine on this host supports SMB volumes", 400);
    return;
  }
  if (auto st = (*backend)->StoreSMBCredentials(server, user, password); !st) {
    http::Error(w, st.error().message(), 500);
    return;
  }
  writeJSON(w, OJson{{"status", "stored"}});
}

// ---- app-data locations -----------------------------------------------------

std::string Server::storageBase() const {
  // Both helpers re-read the settings on every call, so a POST to the storage route takes effect
  // at once. QUORL_STORAGE_BASE, when set, is passed to storage alongside the saved app-data list.
  const char* env = std::getenv("QUORL_STORAGE_BASE");
  return storage::StorageBase(loadSettings(quorlRoot()).appData, env ? env : "", quorlRoot());
}

std::vector<std::string> Server::appDataLocations() const {
  const char* env = std::getenv("QUORL_STORAGE_BASE");
  return storage::AppDataLocations(loadSettings(quorlRoot()).appData, env ? env : "", quorlRoot());
}

void Server::handleStorageSettings(http::ResponseWriter& w, http::Request& r) {
  if (r.method() == "GET") {
    auto locations = appDataLocations();
    OJson out;
    // The first location is reported as the base, so this reads front() and needs AppDataLocations
    // to return at least one entry.
    out["base"] = locations.front();
    out["default"] = storage::DefaultAppData(quorlRoot());
    out["locations"] = locations;
    writeJSON(w, out);
    return;
  }
  if (r.method() != "POST") {
    http::Error(w, "method not allowed", 405);
    return;
  }
  std::vector<std::string> locations;
  std::string base;
  auto body = objectBody(r, {"locations", "base"});
  try {
    if (body) {
      // An absent or null "locations" leaves the list empty. "base" is passed to CleanLocations
      // next to it.
      if (auto it = body->find("locations"); it != body->end() && !it->is_null()) {
        locations = it->get<std::vector<std::string>>();
      }
      base = text(*body, "base");
    }
  } catch (const Json::exception&) {
    body.reset();
  }
  if (!body) {
    http::Error(w, "invalid JSON payload", 400);
    return;
  }
  // CleanLocations normalises the list or refuses it. For example, [" /data/ ","/data","","/apps"]
  // becomes ["/data","/apps"].
  auto kept = storage::CleanLocations(locations, base, quorlRoot());
  if (!kept) {
    http::Error(w, kept.error().message(), 400);
    return;
  }
  // Settings are written only after cleaning succeeds, so a refused request leaves the saved
  // locations unchanged.
  if (auto st = updateSettings(quorlRoot(), [&](Settings& s) { s.appData = *kept; }); !st) {
    http::Error(w, "persist: " + st.error().message(), 500);
    return;
  }
  // The reply reads the locations back rather than echoing kept. So an empty saved list shows
  // whatever AppDataLocations falls back to.
  writeJSON(w, OJson{{"locations", appDataLocations()}});
}

// ---- folder sets ------------------------------------------------------------

void Server::handleFolderSets(http::ResponseWriter& w, http::Request& r) {
  // The homelab plugin flag controls what GET shows: with it off, presets are empty and the sets
  // are listed through WithoutMatch. The same flag and the stored sets go to SaveFolderSets on a
  // save.
  bool homelab = pluginEnabled(storage::kHomelabPlugin);
  if (r.method() == "GET") {
    auto sets = loadSettings(quorlRoot()).folderSets;
    OJson out;
    out["presets"] = homelab ? OJson(storage::FolderSetPresets()) : OJson::array();
    out["sets"] = OJson::array();
    for (const auto& s : homelab ? sets : storage::WithoutMatch(sets)) out["sets"].push_back(s);
    writeJSON(w, out);
    return;
  }
  if (r.method() != "POST" && r.method() != "PUT") {
    http::Error(w, "method not allowed", 405);
    return;
  }
  std::vector<storage::FolderSet> sent;
  auto body = objectBody(r, {"sets"});
  if (body) {
    auto it = body->find("sets");
    // A "sets" that is present but neither null nor an array refuses the body. A missing or null
    // one leaves sent empty.
    if (it != body->end() && !it->is_null() && !it->is_array()) body.reset();
    if (body && it != body->end() && it->is_array()) {
      for (const auto& e : *it) {
        // One invalid element refuses the whole body, so no part of the request is saved.
        auto set = storage::FolderSetFromJson(e);
        if (!set) {
          body.reset();
          break;
        }
        sent.push_back(std::move(*set));
      }
    }
  }
  if (!body) {
    http::Error(w, "invalid JSON payload", 400);
    return;
  }
  auto stored = loadSettings(quorlRoot()).folderSets;
  auto kept = storage::SaveFolderSets(sent, stored, homelab, quorlRoot());
  if (!kept) {
    // A conflict, such as two sets with the same name, is a 409; any other refusal is a 400.
    http::Error(w, kept.error().message(), kept.error().Is(ErrorKind::kConflict) ? 409 : 400);
    return;
  }
  if (auto st = updateSettings(quorlRoot(), [&](Settings& s) { s.folderSets = *kept; }); !st) {
    http::Error(w, "persist: " + st.error().message(), 500);
    return;
  }
  // The reply lists the sets as SaveFolderSets returned them, so it shows the normalised form,
  // such as ids derived from names.
  OJson list = OJson::array();
  for (const auto& s : *kept) list.push_back(s);
  writeJSON(w, OJson{{"sets", std::move(list)}});
}

// ---- folder browser ---------------------------------------------------------

bool Server::underManagedStorage(std::string_view path) const {
  // The managed roots come from the current app-data locations and folder sets, re-read from
  // settings on each call.
  auto roots =
      storage::ManagedRoots(appDataLocations(), loadSettings(quorlRoot()).folderSets, quorlRoot());
  return storage::UnderManagedStorage(path, roots);
}

void Server::handleBrowse(http::ResponseWriter& w, http::Request& r) {
  // This check comes before the method switch, so outside host mode every method gets 409, even an
  // unsupported one.
  if (doctor().HostMode() != doctor::kHostMode) {
    http::Error(w, "file browsing is only available when quorld runs on the host", 409);
    return;
  }
  if (r.method() == "GET") {
    browseList(w, r);
  } else if (r.method() == "POST") {
    browseMkdir(w, r);
  } else {
    http::Error(w, "method not allowed", 405);
  }
}

void Server::browseList(http::ResponseWriter& w, http::Request& r) {
  // The folder path comes from the "path" query. Any refusal from ListFolders, such as a relative
  // path, is a 400.
  auto listing = storage::ListFolders(r.query().Get("path"));
  if (!listing) {
    http::Error(w, listing.error().message(), 400);
    return;
  }
  writeJSON(w, OJson(*listing));
}

void Server::browseMkdir(http::ResponseWriter& w, http::Request& r) {
  std::string path, name;
  auto body = objectBody(r, {"path", "name"});
  try {
    if (body) {
      path = text(*body, "path");
      name = text(*body, "name");
    }
  } catch (const Json::exception&) {
    body.reset();
  }
  if (!body) {
    http::Error(w, "invalid JSON payload", 400);
    return;
  }
  auto roots =
      storage::ManagedRoots(appDataLocations(), loadSettings(quorlRoot()).folderSets, quorlRoot());
  // MakeFolder is given two owners: the daemon's effective uid and gid, and the app account
  // 1000:1000.
  storage::Owner system{static_cast<std::int64_t>(::geteuid()),
                        static_cast<std::int64_t>(::getegid())};
  auto made = storage::MakeFolder(path, name, roots, system, {kAppUid, kAppGid});
  if (!made) {
    // An invalid path or name is a 400. Any other refusal, such as a target outside the managed
    // roots, is a 403.
    http::Error(w, made.error().message(), made.error().Is(ErrorKind::kInvalid) ? 400 : 403);
    return;
  }
  writeJSON(w, OJson{{"path", *made}});
}

}  // namespace quorl::daemon
