// The catalog routes: the merged app list, manifests and cached files under
// /catalog/, the manual refresh of every catalog, and the automatic refresh
// setting with the scheduler's state.
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "daemon/catalog_scheduler.h"
#include "daemon/server.h"
#include "daemon/settings.h"
#include "http/error.h"
#include "http/file_server.h"
#include "http/request.h"
#include "http/response.h"

namespace quorl::daemon {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Upper bound on a manual refresh of every catalog, applied on top of the request's own context.
constexpr auto kManualRefreshLimit = 180s;
// POST bodies are read up to 1 MiB (1 << 20 bytes).
constexpr std::size_t kBodyLimit = 1 << 20;

// Any error from the cache becomes a plain 404 with no detail. On success the manifest bytes go
// out as text/yaml.
void answerManifest(http::ResponseWriter& w, const Result<std::string>& m) {
  if (!m) {
    http::Error(w, "manifest not found", 404);
    return;
  }
  w.headers().Set("Content-Type", "text/yaml");
  (void)w.Write(*m);
}

// The first day of year 1 plus d (d under a day or so), as RFC 3339: what a
// never fetched catalog's next refresh reads like, a date long past.
std::string yearOnePlus(std::chrono::seconds d) {
  // Whole days move the day of month and the rest fills in the time. With d = 6h, days is 0 and
  // the result is "0001-01-01T06:00:00Z". With d = 24h, it is "0001-01-02T00:00:00Z".
  auto days = std::chrono::floor<std::chrono::days>(d);
  auto rest = std::chrono::hh_mm_ss<std::chrono::seconds>(d - days);
  return fmt::format("0001-01-{:02}T{:02}:{:02}:{:02}Z", 1 + days.count(), rest.hours().count(),
                     rest.minutes().count(), rest.seconds().count());
}

}  // namespace

void Server::handleCatalogFiles(http::ResponseWriter& w, http::Request& r) {
  const std::string rest(TrimPrefix(r.path(), "/catalog/"));
  // The merged list is built on each request and marked no-store, so clients never reuse a stale
  // merge.
  if (rest == "catalog.json") {
    auto merged = cat_->Merged();
    if (!merged) {
      http::Error(w, merged.error().message(), 500);
      return;
    }
    w.headers().Set("Cache-Control", "no-store");
    w.headers().Set("Content-Type", "application/json");
    (void)w.Write(*merged);
    return;
  }
  // Cached files come from catalog servers: never run as a page of ours.
  w.headers().Set("Cache-Control", "no-cache");
  w.headers().Set("Content-Security-Policy", "sandbox");
  w.headers().Set("X-Content-Type-Options", "nosniff");
  // "a/manifests/x.yaml" splits into three parts: catalog "a", "manifests", and the app.
  // TrimSuffix makes the ".yaml" optional, so "a/manifests/x" finds the same manifest.
  std::vector<std::string> parts = Split(rest, "/");
  if (parts.size() == 3 && parts[1] == "manifests") {
    answerManifest(w, cat_->Manifest(r.ctx(), parts[0], TrimSuffix(parts[2], ".yaml")));
    return;
  }
  // A manifest path with no catalog id in front is looked up with ManifestAny across the catalogs.
  if (rest.starts_with("manifests/")) {
    answerManifest(w,
                   cat_->ManifestAny(r.ctx(), TrimSuffix(TrimPrefix(rest, "manifests/"), ".yaml")));
    return;
  }
  if (rest.starts_with("icons/")) {
    // A root-level icon is served from its legacy path when LegacyIconPath finds one. An empty
    // path falls through to the general file lookup below.
    if (std::string p = cat_->LegacyIconPath(TrimPrefix(rest, "icons/")); !p.empty()) {
      http::ServeFile(w, r, p);
      return;
    }
  }
  http::ServeFile(w, r, cat_->FilePath(rest));
}

void Server::handleCatalogRefresh(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "POST") {
    http::Error(w, "method not allowed", 405);
    return;
  }
  // A request with no context still gets the limit, through a background parent.
  auto ctx = Context::WithTimeout(r.ctx() ? r.ctx() : Context::Background(), kManualRefreshLimit);
  // Any refresh failure answers 502 with the cache's message. The tests expect it to name the
  // failing source.
  if (auto st = cat_->RefreshAll(ctx); !st) {
    http::Error(w, st.error().message(), 502);
    return;
  }
  w.headers().Set("Content-Type", "application/json");
  (void)w.Write(R"({"status":"refreshed"})");
}

void Server::handleCatalogRefreshSettings(http::ResponseWriter& w, http::Request& r) {
  if (r.method() == "GET") {
    const std::string key = catalogRefreshOf(loadSettings(quorlRoot()));
    // A stored key that catalogRefreshInterval does not know falls back to 6h for the due time.
    const auto interval = catalogRefreshInterval(key).value_or(6h);
    const CatalogAuto state = catalogAuto();
    std::string nextDue;
    // nextDue stays empty when refresh is off (interval 0) or no catalog is configured.
    if (interval > 0s && !cat_->Sources().empty()) {
      Clock::SysTime oldest = oldestFetch();
      // A zero oldest fetch time stands for a catalog never fetched, so the due time is an
      // interval past year one: already due.
      nextDue =
          oldest == Clock::SysTime{} ? yearOnePlus(interval) : rfc3339OrEmpty(oldest + interval);
    }
    Json out;
    out["interval"] = key;
    out["default"] = "6h";
    out["options"] = {"off", "1h", "6h", "24h"};
    out["lastRun"] = rfc3339OrEmpty(state.at);
    out["lastError"] = state.err;
    out["nextDue"] = nextDue;
    writeJSON(w, out);
    return;
  }
  if (r.method() != "POST") {
    http::Error(w, "method not allowed", 405);
    return;
  }
  std::string value;
  auto body = r.ReadBody(kBodyLimit);
  // Parsing does not throw. A read failure or bad JSON leaves a value that is not an object, which
  // the check below rejects with 400.
  auto j = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
  auto member = j.is_object() ? j.find("interval") : j.end();
  // An absent or null interval passes this type check but leaves value empty, which the next check
  // refuses. A number is a type error.
  bool ok = j.is_object() && (member == j.end() || member->is_null() || member->is_string());
  if (!ok) {
    http::Error(w, "invalid JSON payload", 400);
    return;
  }
  if (member != j.end() && member->is_string()) value = member->get<std::string>();
  if (!catalogRefreshInterval(value)) {
    http::Error(w, "interval must be off, 1h, 6h or 24h", 400);
    return;
  }
  // Only catalogRefresh is changed inside the update, so every other stored setting is kept.
  if (auto st = updateSettings(quorlRoot(), [&](Settings& s) { s.catalogRefresh = value; }); !st) {
    http::Error(w, "persist: " + st.error().message(), 500);
    return;
  }
  Json out;
  out["interval"] = value;
  writeJSON(w, out);
}

}  // namespace quorl::daemon
