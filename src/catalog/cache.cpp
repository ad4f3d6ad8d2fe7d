/*
 * Implements the source list and the refresh side of the catalog Cache. Sources are copied in and
 * out under srcMu_, and folderOf turns each id into a folder below the cache root. RefreshOne
 * downloads a source's catalog.json and icons through the refresh gate and stages each file in its
 * target folder. It then holds mu_ alone while it commits the icons, drops the manifests and
 * commits catalog.json last. The queries below read the files on every call and keep nothing in
 * memory.
 */
#include "catalog/cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "catalog/catalog_json.h"
#include "catalog/files.h"
#include "http/response.h"

namespace quorl::catalog {
namespace {

namespace fs = std::filesystem;
using internal::Json;
using namespace std::chrono_literals;

// Only logs: the source stays in the list, and folderOf with configured set refuses its id
// afterwards, so no path is ever built from it.
void logUnsafeIDs(const std::vector<Source>& sources) {
  for (const auto& s : sources) {
    if (!ValidSourceID(s.id)) {
      Logf("catalog {}: id {} is not a safe folder name; the source is not fetched or read", s.name,
           Quote(s.id));
    }
  }
}

// The extension of an icon reference: from the last "." after the last "/".
std::string extensionOf(std::string_view ref) {
  // Examples: "icons/app.svg" gives ".svg"; "v1.2/app" gives "" because its dot comes before the
  // last slash; "app" gives "".
  auto dot = ref.rfind('.');
  auto slash = ref.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "";
  }
  return std::string(ref.substr(dot));
}

// Removes the staged files it holds unless they were moved in.
struct Staged {
  std::vector<std::pair<std::string, std::string>> files;  // staged path, target
  ~Staged() {
    // Whatever is still listed at destruction is unlinked; RefreshOne empties the list once it has
    // committed, so an early return leaves no temporary files behind.
    for (const auto& f : files) ::unlink(f.first.c_str());
  }
};

}  // namespace

http::ClientOptions ClientFor(std::chrono::nanoseconds timeout) {
  http::ClientOptions o;
  o.timeout = timeout;
  o.redirects = RedirectRule;
  o.maxResponseBytes = kMaxDownloadBytes;
  return o;
}

std::shared_ptr<Cache> New(std::string dir, std::vector<Source> sources, std::string rootCertsPem) {
  http::ClientOptions o = ClientFor(30s);
  o.rootCertsPem = std::move(rootCertsPem);
  return std::make_shared<Cache>(std::move(dir), std::move(sources), std::move(o));
}

Cache::Cache(std::string dir, std::vector<Source> sources, http::ClientOptions client)
    : dir_(std::move(dir)), client_(std::move(client)), sources_(std::move(sources)) {
  logUnsafeIDs(sources_);
}

std::vector<Source> Cache::Sources() const {
  std::shared_lock lock(srcMu_);
  return sources_;
}

void Cache::SetSources(std::vector<Source> sources) {
  logUnsafeIDs(sources);
  std::unique_lock lock(srcMu_);
  sources_ = std::move(sources);
}

// With configured set, "main" gives "<dir>/main" and an invalid id gives nullopt. Without it,
// "local" gives the root itself, and any other id goes through SafeID; a safe form of "/" is
// refused.
std::optional<std::string> Cache::folderOf(std::string_view id, bool configured) const {
  if (configured) {
    if (!ValidSourceID(id)) return std::nullopt;
    return dir_ + "/" + std::string(id);
  }
  if (id == "local") return dir_;
  std::string safe = SafeID(id);
  if (safe == "/") return std::nullopt;
  return dir_ + "/" + safe;
}

// Disabled sources and ids refused by folderOf are left out without notice; the seed always comes
// last and is marked seed.
std::vector<Cache::Catalog> Cache::lookupOrder() const {
  std::vector<Catalog> out;
  for (auto& s : Sources()) {
    if (s.disabled) continue;
    if (auto folder = folderOf(s.id, true)) out.push_back({s.id, s.name, *folder, false});
  }
  if (LocalSeed()) out.push_back({"local", "local seed", dir_, true});
  return out;
}

bool Cache::LocalSeed() const { return PathExists(dir_ + "/catalog.json"); }

std::vector<Source> Cache::Unfetched() const {
  std::vector<Source> out;
  for (auto& s : Sources()) {
    auto folder = folderOf(s.id, true);
    // Sources with an invalid id are always listed, since they have no folder and so can never
    // hold a catalog.json.
    if (!folder || !PathExists(*folder + "/catalog.json")) out.push_back(s);
  }
  return out;
}

Result<std::string> Cache::get(const ContextPtr& ctx, const std::string& url) const {
  http::ClientRequest req;
  req.url = url;
  // A null context falls back to the background context. Redirects, the timeout and the body limit
  // come from client_'s options.
  req.ctx = ctx ? ctx : Context::Background();
  QUORL_ASSIGN_OR_RETURN(auto resp, client_.Do(req));
  // A 404 maps to kNotFound and every other non-200 status to kUnavailable, so callers can tell a
  // missing file from a failing server.
  if (resp.status != 200) {
    return Failf(resp.status == 404 ? ErrorKind::kNotFound : ErrorKind::kUnavailable,
                 "GET {}: {} {}", url, resp.status, http::StatusText(resp.status));
  }
  return std::move(resp.body);
}

Result<std::string> Cache::fetch(const ContextPtr& ctx, const Source& src,
                                 std::string_view name) const {
  std::string base(TrimRight(src.url, "/"));
  if (base.empty())
    return Failf(ErrorKind::kInvalid, "catalog {} has no source URL", Quote(src.id));
  return get(ctx, base + "/" + std::string(name));
}

std::optional<Cache::Icon> Cache::pullIcon(const ContextPtr& ctx, const Source& src,
                                           std::string_view ref) const {
  if (ref.starts_with("http")) {
    // Absolute references are followed only to the catalog's own host.
    if (!SameHost(ref, src.url)) return std::nullopt;
    auto body = get(ctx, std::string(ref));
    if (!body) return std::nullopt;
    // An absolute reference is stored as ".svg" whatever its URL ends with.
    return Icon{std::move(*body), ".svg"};
  }
  // "/catalog/icons/a.png" is fetched as "icons/a.png" below the source URL and kept with ".png".
  // Every failure gives nullopt, so a missing icon never fails a refresh.
  auto body = fetch(ctx, src, TrimPrefix(ref, "/catalog/"));
  if (!body) return std::nullopt;
  return Icon{std::move(*body), extensionOf(ref)};
}

Status Cache::RefreshOne(const ContextPtr& ctx, std::string_view id) {
  std::optional<Source> src;
  for (auto& s : Sources()) {
    if (s.id == id) {
      src = s;
      break;
    }
  }
  if (!src) return Failf(ErrorKind::kNotFound, "no such catalog {}", Quote(id));
  auto folder = folderOf(src->id, true);
  if (!folder) {
    return Failf(ErrorKind::kInvalid, "catalog id {} is not a safe folder name", Quote(id));
  }
  const ContextPtr c = ctx ? ctx : Context::Background();

  // One refresh at a time, downloads included; readers are held up only
  // while the downloaded files are moved in.
  {
    std::unique_lock lock(refreshMu_);
    // The wait polls every 50 ms so that a cancelled context is noticed; the cancellation is
    // reported under "fetch catalog.json".
    while (refreshing_) {
      if (c->Done()) return WrapFail("fetch catalog.json", *c->Err());
      refreshDone_.wait_for(lock, 50ms);
    }
    refreshing_ = true;
  }
  struct Release {
    Cache& cache;
    // Runs on every return after the gate is taken, reopening it and waking the waiting refreshes.
    ~Release() {
      std::lock_guard lock(cache.refreshMu_);
      cache.refreshing_ = false;
      cache.refreshDone_.notify_all();
    }
  } release{*this};

  auto body = fetch(c, *src, "catalog.json");
  if (!body) return WrapFail("fetch catalog.json", body.error());

  std::string catalogIcon;
  std::vector<const Json*> apps;
  Json top;
  try {
    top = Json::parse(*body);
  } catch (const Json::exception& e) {
    return WrapFail("parse catalog.json", Error(e.what(), ErrorKind::kInvalid));
  }
  // A body of JSON null is read as an empty object, that is, a catalog without apps.
  if (top.is_null()) top = Json::object();
  if (!top.is_object()) {
    return WrapFail("parse catalog.json",
                    Error("catalog is not a JSON object", ErrorKind::kInvalid));
  }
  if (!internal::textMember(top, "icon", catalogIcon)) {
    return WrapFail("parse catalog.json", Error("icon is not a text", ErrorKind::kInvalid));
  }
  if (!internal::appObjects(top, apps)) {
    return WrapFail("parse catalog.json",
                    Error("apps is not a list of objects", ErrorKind::kInvalid));
  }

  // The icons folder must exist first, because each file is staged in its target's own folder.
  QUORL_RETURN_IF_ERROR(MakeDirs(*folder + "/icons", 0755));
  Staged staged;
  // Records the temporary file with its target. Only catalog.json is synced.
  auto stage = [&](const std::string& target, std::string_view bytes, bool sync) -> Status {
    QUORL_ASSIGN_OR_RETURN(std::string tmp, internal::stageFile(DirName(target), bytes, sync));
    staged.files.emplace_back(std::move(tmp), target);
    return Ok();
  };
  if (!catalogIcon.empty()) {
    if (auto icon = pullIcon(c, *src, catalogIcon)) {
      (void)stage(*folder + "/icon" + icon->ext, icon->bytes, false);
    }
  }
  for (const Json* app : apps) {
    std::string appID, ref;
    // An app without a non-empty text id and icon gets no icon. The icon's file name uses SafeID
    // of the app id.
    if (!internal::textMember(*app, "id", appID) || !internal::textMember(*app, "icon", ref) ||
        appID.empty() || ref.empty()) {
      continue;
    }
    if (auto icon = pullIcon(c, *src, ref)) {
      (void)stage(*folder + "/icons/" + SafeID(appID) + icon->ext, icon->bytes, false);
    }
  }
  // Staged last, so it is the list's back(). A failure here returns before mu_ is taken, and
  // Staged discards every file staged so far.
  QUORL_RETURN_IF_ERROR(stage(*folder + "/catalog.json", *body, true));

  std::unique_lock lock(mu_);
  auto catalogFile = std::move(staged.files.back());
  staged.files.pop_back();
  // Failed icon commits are ignored. Committing catalog.json last means a reader sees the new
  // catalog only after its icons and with the old manifests gone.
  for (auto& [tmp, target] : staged.files) (void)internal::commitFile(tmp, target);
  staged.files.clear();
  std::error_code ec;
  fs::remove_all(*folder + "/manifests", ec);
  return internal::commitFile(catalogFile.first, catalogFile.second);
}

Status Cache::RefreshAll(const ContextPtr& ctx) {
  std::vector<std::string> failures;
  for (const auto& s : Sources()) {
    // A failed source does not stop the others, and each refresh passes through the gate in turn.
    if (auto st = RefreshOne(ctx, s.id); !st) {
      failures.push_back(s.name + ": " + st.error().message());
    }
  }
  if (failures.empty()) return Ok();
  return Fail(Join(failures, "\n"), ErrorKind::kUnavailable);
}

Clock::SysTime Cache::FetchedAt(std::string_view id) const {
  auto folder = folderOf(id, false);
  struct stat st {};
  // configured is false here, so "local" resolves to the seed's root. A missing file yields the
  // zero time.
  if (!folder || ::stat((*folder + "/catalog.json").c_str(), &st) != 0) return Clock::SysTime{};
  return Clock::SysTime(std::chrono::duration_cast<Clock::SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::int64_t Cache::AppCount(std::string_view id) const {
  auto folder = folderOf(id, false);
  if (!folder) return 0;
  auto text = ReadFile(*folder + "/catalog.json");
  if (!text) return 0;
  // An unreadable file, a failed parse or a missing or non-array "apps" all count as 0.
  auto top = internal::parseCatalog(*text);
  if (!top) return 0;
  auto it = top->find("apps");
  if (it == top->end() || !it->is_array()) return 0;
  return static_cast<std::int64_t>(it->size());
}

std::string Cache::CatalogIcon(std::string_view id) const {
  auto folder = folderOf(id, false);
  if (!folder) return "";
  // Takes the first listed name beginning with "icon."; for id "main" holding icon.svg the result
  // is "/catalog/main/icon.svg".
  std::string name = internal::firstWithPrefix(internal::listNames(*folder), "icon.");
  if (name.empty()) return "";
  if (id == "local") return "/catalog/" + name;
  return "/catalog/" + SafeID(id) + "/" + name;
}

Status Cache::RemoveSourceFiles(std::string_view id) {
  std::error_code ec;
  if (id == "local") {
    // For the seed, only its catalog.json, icons and manifests are removed and never the root; a
    // file that is already missing is not an error.
    if (!fs::remove(dir_ + "/catalog.json", ec) && ec &&
        ec != std::errc::no_such_file_or_directory) {
      return Failf("remove {}/catalog.json: {}", dir_, ec.message());
    }
    for (const char* sub : {"icons", "manifests"}) {
      fs::remove_all(dir_ + "/" + sub, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        return Failf("remove {}/{}: {}", dir_, sub, ec.message());
      }
    }
    return Ok();
  }
  // An id whose safe form names no source folder (empty, "..", the seed's
  // own folders) has nothing to remove: the cache root and the seed's files
  // are never removed through a source.
  auto folder = folderOf(SafeID(id), true);
  if (!folder) return Ok();
  fs::remove_all(*folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Failf("remove {}: {}", *folder, ec.message());
  }
  return Ok();
}

}  // namespace quorl::catalog
