// The API route table. Every API path of every area is registered here; a
// path whose area is not built yet is bound to Server::notImplemented, so the
// area's later work only swaps its handler into the table. Handlers dispatch
// on the method themselves; the table binds plain path patterns.
#include <nlohmann/json.hpp>

#include "daemon/server.h"
#include "http/error.h"
#include "http/mux.h"
#include "http/request.h"
#include "http/response.h"

namespace quorl::daemon {

const std::vector<Route>& routeTable() {
  static const std::vector<Route> table = {
      {"/catalog/", &Server::notImplemented},                      // handleCatalogFiles
      {"/api/catalog/refresh", &Server::notImplemented},           // handleCatalogRefresh
      {"/api/registry/versions", &Server::notImplemented},         // handleRegistryVersions
      {"/api/registry/rolling", &Server::notImplemented},          // handleRegistryRolling
      {"/api/registry/platforms", &Server::notImplemented},        // handleRegistryPlatforms
      {"/api/compose/mounts", &Server::notImplemented},            // handleComposeMounts
      {"/api/mount-options", &Server::notImplemented},             // handleMountOptions
      {"/api/compose/pass-env", &Server::notImplemented},          // handleComposePassEnv
      {"/api/ports/free", &Server::notImplemented},                // handleFreePorts
      {"/api/settings/storage", &Server::notImplemented},          // handleStorageSettings
      {"/api/settings/wizard", &Server::notImplemented},           // handleWizardSettings
      {"/api/settings/restart", &Server::notImplemented},          // handleRestartSettings
      {"/api/settings/network", &Server::notImplemented},          // handleDefaultNetwork
      {"/api/settings/catalog-refresh", &Server::notImplemented},  // handleCatalogRefreshSettings
      {"/api/setup/state", &Server::notImplemented},               // handleSetupState
      {"/api/setup/install", &Server::notImplemented},             // handleSetupInstall
      {"/api/folder-sets", &Server::notImplemented},               // handleFolderSets
      {"/api/plugins", &Server::handlePlugins},
      {"/api/maintenance/df", &Server::notImplemented},            // handleDiskUsage
      {"/api/maintenance/prune", &Server::notImplemented},         // handlePrune
      {"/api/maintenance/leftovers", &Server::notImplemented},     // handleLeftovers
      {"/api/networks", &Server::notImplemented},                  // handleNetworks
      {"/api/networks/suggest", &Server::notImplemented},          // handleNetworkSuggest
      {"/api/networks/kinds", &Server::notImplemented},            // handleNetworkKinds
      {"/api/networks/parents", &Server::notImplemented},          // handleNetworkParents
      {"/api/networks/probe", &Server::notImplemented},            // handleNetworkProbe
      {"/api/networks/setup", &Server::notImplemented},            // handleNetworkSetup
      {"/api/networks/", &Server::notImplemented},                 // handleNetworkDelete
      {"/api/volumes", &Server::notImplemented},                   // handleVolumes
      {"/api/volumes/ensure", &Server::notImplemented},            // handleVolumeEnsure
      {"/api/volumes/smb-credentials", &Server::notImplemented},   // handleSMBCredentials
      {"/api/volumes/", &Server::notImplemented},                  // handleVolumeDelete
      {"/api/apps/install", &Server::notImplemented},              // handleInstall
      {"/api/apps/size", &Server::notImplemented},                 // handleInstallSize
      {"/api/apps/", &Server::notImplemented},                     // handleAppRoutes
      {"/api/adopt", &Server::notImplemented},                     // handleAdopt
      {"/api/adopt/names", &Server::notImplemented},               // handleAdoptable
      {"/api/stacks", &Server::handleStacksList},
      {"/api/stacks/reorder", &Server::handleReorder},
      {"/api/stacks/", &Server::handleStackRoutes},
      {"/api/updates", &Server::notImplemented},                   // handleUpdates
      {"/api/engine", &Server::notImplemented},                    // handleEngine
      {"/api/engine/install", &Server::notImplemented},            // handleEngineInstall
      {"/api/engine/toggle", &Server::notImplemented},             // handleEngineToggle
      {"/api/setup", &Server::notImplemented},                     // handleSetup
      {"/api/conditions", &Server::notImplemented},                // handleConditions
      {"/api/conditions/fix", &Server::notImplemented},            // handleConditionsFix
      {"/api/about", &Server::handleAbout},
      {"/api/names", &Server::notImplemented},                     // handleNames
      {"/api/names/link", &Server::notImplemented},                // handleNamesLink
      {"/api/names/self", &Server::notImplemented},                // handleNamesSelf
      {"/api/names/", &Server::notImplemented},                    // handleName
      {"/api/events", &Server::handleEvents},
      {"/api/browse", &Server::notImplemented},                    // handleBrowse
      {"/api/catalogs", &Server::handleCatalogs},
      {"/api/catalogs/", &Server::handleCatalogRoutes},
  };
  return table;
}

void Server::routes(http::Mux& mux) {
  for (const Route& route : routeTable()) {
    RouteHandler h = route.handler;
    mux.Handle(std::string(route.pattern),
               [this, h](http::ResponseWriter& w, http::Request& r) { (this->*h)(w, r); });
  }
}

void Server::notImplemented(http::ResponseWriter& w, http::Request&) {
  http::Error(w, "not implemented", 501);
}

void writeJSON(http::ResponseWriter& w, const nlohmann::ordered_json& v, int status) {
  w.headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace quorl::daemon
