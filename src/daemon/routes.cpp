// The API route table. Every API route of every area is listed here once,
// with its method ("GET /api/about") or without one when its handler answers
// every method; a route whose area is not built yet is bound to
// Server::notImplemented, so the area's later work only swaps its handler into
// the table. The router picks the most specific pattern (http::Mux); a path
// that some pattern names, but not with the request's method, is answered 405
// "method not allowed", except under /api/stacks/, where stackRouteMiss
// answers 404 (or 400 for a bad name).
#include <nlohmann/json.hpp>

#include "daemon/server.h"
#include "http/error.h"
#include "http/mux.h"
#include "http/request.h"
#include "http/response.h"
#include "stack/names.h"

namespace quorl::daemon {

namespace {
// The prefix that marks routes carrying a stack name. routes() wraps exactly these with a name
// check before their handler runs.
constexpr std::string_view kStackNamed = "/api/stacks/{name}";
}

// Built once on first use (a function-local static, initialised once by the language's rules) and
// returned by reference, so every Mux built by routes() gets the same entries.
const std::vector<Route>& routeTable() {
  // Where one path is listed with several methods and one handler, that handler branches on the
  // method itself, and any other method is left to the router's 405. An entry without a method
  // hands its handler every method. Entries bound to notImplemented answer 501 until the
  // trailing-named handler replaces them.
  static const std::vector<Route> table = {
      {"/catalog/", &Server::handleCatalogFiles},
      {"POST /api/catalog/refresh", &Server::handleCatalogRefresh},
      {"/api/registry/versions", &Server::handleRegistryVersions},
      {"/api/registry/rolling", &Server::handleRegistryRolling},
      {"/api/registry/platforms", &Server::handleRegistryPlatforms},
      {"POST /api/compose/mounts", &Server::handleComposeMounts},
      {"/api/mount-options", &Server::handleMountOptions},
      {"POST /api/compose/pass-env", &Server::handleComposePassEnv},
      {"/api/ports/free", &Server::handleFreePorts},
      {"GET /api/settings/storage", &Server::handleStorageSettings},
      {"POST /api/settings/storage", &Server::handleStorageSettings},
      {"GET /api/settings/wizard", &Server::handleWizardSettings},
      {"POST /api/settings/wizard", &Server::handleWizardSettings},
      {"GET /api/settings/restart", &Server::handleRestartSettings},
      {"POST /api/settings/restart", &Server::handleRestartSettings},
      {"GET /api/settings/network", &Server::notImplemented},   // handleDefaultNetwork
      {"POST /api/settings/network", &Server::notImplemented},  // handleDefaultNetwork
      {"GET /api/settings/catalog-refresh", &Server::handleCatalogRefreshSettings},
      {"POST /api/settings/catalog-refresh", &Server::handleCatalogRefreshSettings},
      {"GET /api/setup/state", &Server::handleSetupState},
      {"POST /api/setup/state", &Server::handleSetupState},
      {"POST /api/setup/install", &Server::notImplemented},  // handleSetupInstall
      {"GET /api/folder-sets", &Server::handleFolderSets},
      {"PUT /api/folder-sets", &Server::handleFolderSets},
      {"POST /api/folder-sets", &Server::handleFolderSets},
      {"GET /api/plugins", &Server::handlePlugins},
      {"POST /api/plugins", &Server::handlePlugins},
      {"/api/maintenance/df", &Server::handleDiskUsage},
      {"POST /api/maintenance/prune", &Server::handlePrune},
      {"GET /api/maintenance/leftovers", &Server::handleLeftovers},
      {"POST /api/maintenance/leftovers", &Server::handleLeftovers},
      {"GET /api/networks", &Server::notImplemented},                  // handleNetworks
      {"POST /api/networks", &Server::notImplemented},                 // handleNetworks
      {"/api/networks/suggest", &Server::notImplemented},              // handleNetworkSuggest
      {"/api/networks/kinds", &Server::notImplemented},                // handleNetworkKinds
      {"/api/networks/parents", &Server::notImplemented},              // handleNetworkParents
      {"POST /api/networks/probe", &Server::notImplemented},           // handleNetworkProbe
      {"GET /api/networks/setup", &Server::notImplemented},            // handleNetworkSetup
      {"DELETE /api/networks/", &Server::notImplemented},              // handleNetworkDelete
      {"PUT /api/networks/", &Server::notImplemented},                 // handleNetworkDelete
      {"GET /api/volumes", &Server::handleVolumes},
      {"POST /api/volumes", &Server::handleVolumes},
      {"POST /api/volumes/ensure", &Server::handleVolumeEnsure},
      {"POST /api/volumes/smb-credentials", &Server::handleSMBCredentials},
      {"DELETE /api/volumes/", &Server::handleVolumeDelete},
      {"POST /api/apps/install", &Server::handleInstall},
      {"POST /api/apps/size", &Server::notImplemented},                // handleInstallSize
      {"/api/apps/", &Server::handleAppRoutes},
      {"GET /api/adopt", &Server::handleAdopt},
      {"POST /api/adopt", &Server::handleAdopt},
      {"GET /api/adopt/names", &Server::handleAdoptable},

      {"GET /api/stacks", &Server::handleStacksList},
      // Without a method, so that GET of this path is refused here (405) and
      // never reads a stack named "reorder".
      {"/api/stacks/reorder", &Server::handleReorder},
      {"/api/stacks/", &Server::stackRouteMiss},
      {"GET /api/stacks/{name}", &Server::stackDetail},
      {"DELETE /api/stacks/{name}", &Server::stackDelete},
      {"GET /api/stacks/{name}/exec", &Server::handleStackExec},
      {"GET /api/stacks/{name}/icon", &Server::stackIcon},
      {"GET /api/stacks/{name}/logs", &Server::stackLogs},
      {"GET /api/stacks/{name}/login", &Server::stackLogin},
      {"GET /api/stacks/{name}/output", &Server::stackOutput},
      {"GET /api/stacks/{name}/changes", &Server::stackChanges},
      {"GET /api/stacks/{name}/update-check", &Server::stackUpdateCheck},
      {"GET /api/stacks/{name}/delete-preview", &Server::stackDeletePreview},
      {"POST /api/stacks/{name}/save", &Server::stackSave},
      {"POST /api/stacks/{name}/group", &Server::stackGroup},
      {"POST /api/stacks/{name}/unpin", &Server::stackUnpin},
      {"POST /api/stacks/{name}/policy", &Server::notImplemented},         // stackPolicy
      {"POST /api/stacks/{name}/rename", &Server::stackRename},
      {"POST /api/stacks/{name}/set-tag", &Server::stackSetTag},
      {"POST /api/stacks/{name}/rollback", &Server::stackRollback},
      {"POST /api/stacks/{name}/restart-policy", &Server::notImplemented},  // stackRestart
      {"POST /api/stacks/{name}/dismiss-failure", &Server::stackDismissFailure},
      {"POST /api/stacks/{name}/recovery-policy", &Server::notImplemented},  // stackRecovery
      {"POST /api/stacks/{name}/up", &Server::stackUp},
      {"POST /api/stacks/{name}/down", &Server::stackDown},
      {"POST /api/stacks/{name}/restart", &Server::stackRestart},
      {"POST /api/stacks/{name}/update", &Server::stackUpdate},

      {"GET /api/updates", &Server::notImplemented},          // handleUpdates
      {"HEAD /api/updates", &Server::notImplemented},         // handleUpdates
      {"POST /api/updates", &Server::notImplemented},         // handleUpdates
      {"GET /api/engine", &Server::handleEngine},
      {"POST /api/engine", &Server::handleEngine},
      {"POST /api/engine/install", &Server::handleEngineInstall},
      {"POST /api/engine/toggle", &Server::handleEngineToggle},
      {"GET /api/setup", &Server::notImplemented},            // handleSetup
      {"GET /api/conditions", &Server::notImplemented},       // handleConditions
      {"POST /api/conditions/fix", &Server::notImplemented},  // handleConditionsFix
      {"GET /api/about", &Server::handleAbout},
      {"GET /api/names", &Server::notImplemented},          // handleNames
      {"POST /api/names", &Server::notImplemented},         // handleNames
      {"POST /api/names/link", &Server::notImplemented},    // handleNamesLink
      {"DELETE /api/names/link", &Server::notImplemented},  // handleNamesLink
      {"PUT /api/names/self", &Server::notImplemented},     // handleNamesSelf
      {"PUT /api/names/", &Server::notImplemented},         // handleName
      {"DELETE /api/names/", &Server::notImplemented},      // handleName
      {"GET /api/events", &Server::handleEvents},
      // Every method: inside a jail each is refused with 409 before 405.
      {"/api/browse", &Server::handleBrowse},
      {"GET /api/catalogs", &Server::handleCatalogs},
      {"POST /api/catalogs", &Server::handleCatalogs},
      {"/api/catalogs/", &Server::handleCatalogRoutes},
  };
  // The reference stays valid for the program's life, since the table is static.
  return table;
}

// Each entry is registered as a lambda holding this and the member-function pointer, so a handler
// runs on the Server that built the Mux. The port-check test builds a fresh Mux per request this
// way.
void Server::routes(http::Mux& mux) {
  for (const Route& route : routeTable()) {
    RouteHandler h = route.handler;
    // The path starts at the pattern's first '/', which skips an optional method. "GET
    // /api/stacks/{name}" gives "/api/stacks/{name}", and "/api/stacks/reorder" stays as it is.
    std::string_view path = route.pattern.substr(route.pattern.find('/'));
    // Only patterns whose text begins with the literal "/api/stacks/{name}" get the check.
    // "/api/stacks/" and "/api/stacks/reorder" do not, so they are bound plainly.
    if (path.starts_with(kStackNamed)) {
      mux.Handle(std::string(route.pattern), [this, h](http::ResponseWriter& w, http::Request& r) {
        // A name ValidName rejects is answered 400 before the handler runs, so no stack handler
        // ever receives such a name.
        if (!stack::ValidName(r.PathValue("name"))) {
          http::Error(w, "invalid stack name: use letters, digits, '_' or '-'", 400);
          return;
        }
        (this->*h)(w, r);
      });
      // Skips the plain registration below, so a stack route is registered only once, with its
      // check.
      continue;
    }
    // All other routes call their handler directly, with no name check.
    mux.Handle(std::string(route.pattern),
               [this, h](http::ResponseWriter& w, http::Request& r) { (this->*h)(w, r); });
  }
}

// Answers paths under /api/stacks/ that no more specific pattern took. For example,
// "/api/stacks/web/nope" gives rest "web/nope" and name "web", which is valid, so the answer is
// 404. A first segment that ValidName rejects gives 400 instead.
void Server::stackRouteMiss(http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view kPrefix = "/api/stacks/";
  std::string_view rest = r.path();
  // The prefix is removed only when present; otherwise the whole path is what gets checked.
  if (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
  // When rest holds no '/', find gives npos and substr takes all of rest as the name.
  if (!stack::ValidName(std::string(rest.substr(0, rest.find('/'))))) {
    http::Error(w, "invalid stack name: use letters, digits, '_' or '-'", 400);
    return;
  }
  http::NotFound(w);
}

// 501 lets a client tell a route that exists but has no handler yet apart from an unknown path
// (404) or a wrong method (405).
void Server::notImplemented(http::ResponseWriter& w, http::Request&) {
  http::Error(w, "not implemented", 501);
}

// Every JSON answer goes through here: Content-Type is set, then the status is written, then the
// body, in that order.
void writeJSON(http::ResponseWriter& w, const nlohmann::ordered_json& v, int status) {
  w.headers().Set("Content-Type", "application/json");
  // The body is compact (indent -1) and keeps non-ASCII text as UTF-8. Invalid UTF-8 is replaced
  // with U+FFFD instead of throwing, and a newline ends the answer. The write's result is
  // discarded.
  w.WriteHeader(status);
  (void)w.Write(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace quorl::daemon
