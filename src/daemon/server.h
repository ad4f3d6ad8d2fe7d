// daemon::Server: the daemon's one server object. Start-up builds it once;
// every HTTP handler of every area is one of its methods (one .cpp per area:
// engines.cpp, routes.cpp, about_handlers.cpp, catalog_handlers.cpp, ...).
// It owns the stack store, the catalog cache and the engine backends with the
// default engine. Request threads and background loops share it: the fields
// set at construction never change, the backends map and the default engine
// are guarded by mu_ (read-mostly; swapped whole, never edited in place).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "catalog/cache.h"
#include "cleanup/delete.h"
#include "cleanup/leftovers.h"
#include "daemon/boot_policy.h"
#include "daemon/detached.h"
#include "daemon/stack_login.h"
#include "daemon/stack_views.h"
#include "doctor/host_mode.h"
#include "engine/appjail/director_edits.h"
#include "engine/backend.h"
#include "install/free_ports.h"
#include "ops/address_plan.h"
#include "ops/event_hub.h"
#include "ops/fleet_results.h"
#include "ops/health_watch.h"
#include "ops/live_status.h"
#include "ops/op_stream.h"
#include "ops/outcomes.h"
#include "ops/runner.h"
#include "ops/update_start.h"
#include "stack/manager.h"

namespace quorl::http {
class Mux;
class Request;
class ResponseWriter;
}  // namespace quorl::http

namespace quorl::registry {
struct Scheme;
}
namespace quorl::ops {
class StackHold;
}
namespace quorl::editor {
struct MountsRequest;
}
namespace quorl::install {
class Host;
struct Neighbour;
}

namespace quorl::daemon {

// The daemon's version text, fixed at build time.
inline constexpr std::string_view kVersion = "0.4.3";

// Registered backends by engine name, and the default engine's name.
struct BackendSet {
  std::map<std::string, engine::BackendPtr> backends;
  std::string defEngine;
};

// Builds the backends of the descriptors, in order: an engine whose probe
// says usable and that the settings' disabledEngines do not name gets one.
// The default is the first registered, replaced by the settings'
// defaultEngine, replaced in turn by envEngine (QUORL_ENGINE), each only when
// it names a registered engine. Logs each engine's outcome.
BackendSet buildBackends(const std::string& dataRoot,
                         const std::vector<engine::Descriptor>& descriptors,
                         const std::string& envEngine);

struct ServerConfig {
  std::string dataRoot;    // the data root (parent of the stacks directory)
  std::string stacksDir;   // the stacks directory
  std::string listenAddr;  // the TCP listen address
  std::vector<engine::Descriptor> descriptors;  // compiled-in engines, in order
  Clock* clock = &RealClock();                  // times of outcomes, status and loops
  // Interval of the ": ping" comments of the event stream.
  std::chrono::nanoseconds eventPing = std::chrono::seconds(25);
  // Container registries: the limit of each request, and the only roots
  // trusted (PEM text; empty: the system's).
  std::chrono::nanoseconds registryTimeout = std::chrono::seconds(20);
  std::string registryRoots{};
  std::shared_ptr<doctor::Doctor> doctor = nullptr;  // null: the real host's
  // The marker whose absence at start tells start-on-boot that the host
  // booted since the daemon last ran (written when missing).
  std::string bootMarker = std::string(kBootMarker);
};

struct VersionServices;
struct ExecHooks;

class Server {
 public:
  Server(ServerConfig config, std::shared_ptr<stack::Manager> manager,
         std::shared_ptr<catalog::Cache> cat, BackendSet backends);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& quorlRoot() const { return config_.dataRoot; }
  const std::string& stacksDir() const { return config_.stacksDir; }
  const std::string& listenAddr() const { return config_.listenAddr; }
  stack::Manager& manager() { return *manager_; }
  catalog::Cache& cat() { return *cat_; }
  const std::vector<engine::Descriptor>& descriptors() const { return config_.descriptors; }
  Clock& clock() const { return clock_; }

  // ---- engine selection (engines.cpp) ----

  // The registered backend of that engine, or none.
  std::optional<engine::BackendPtr> backend(const std::string& name) const;
  // The backend of the stack's recorded engine; engine::Unavailable of that
  // name when it is not registered; the default engine's for a stack without
  // a record (its first operation records that engine).
  engine::BackendPtr backendFor(const stack::Stack& st) const;
  std::string defaultEngine() const;
  void setDefaultEngine(const std::string& name);
  // The default engine's backend, else engine::Unavailable("").
  engine::BackendPtr primaryBackend() const;
  // From the query: "stack" naming a stack that loads -> backendFor it;
  // else "engine" naming a registered engine -> that one; else the default.
  engine::BackendPtr backendForRequest(const http::Request& r) const;
  // The refusal for an "engine" query naming an unregistered engine (without
  // a "stack" query), or "".
  std::string namedEngineMissing(const http::Request& r) const;
  // A backend whose capabilities report remote volumes, the default first.
  std::optional<engine::BackendPtr> remoteVolumeBackend() const;
  std::size_t engineCount() const;
  // Registered names, the default first, the others sorted.
  std::vector<std::string> engineNames() const;
  // Probes the engines again (without the lock) and swaps the result in.
  void rebuildBackends();
  // After a host install: registers engines that became available; true when
  // some did.
  bool registerNewEngines();
  // Engines the host doctor checks: the registered ones, default first; else
  // QUORL_ENGINE or the settings' defaultEngine naming a descriptor; else the
  // first descriptor.
  std::vector<std::string> doctorEngines() const;
  // Stores the current default as the settings' defaultEngine (logged on
  // failure) so a rebuild keeps it.
  void pinDefaultEngine();

  // ---- engine routes (engine_routes.cpp) ----

  // GET and POST /api/engine, POST /api/engine/toggle and /api/engine/install.
  void handleEngine(http::ResponseWriter& w, http::Request& r);
  void handleEngineToggle(http::ResponseWriter& w, http::Request& r);
  void handleEngineInstall(http::ResponseWriter& w, http::Request& r);
  // A label per stack whose state records the engine, in store order: its
  // name, or "Display (name)" when its display name differs.
  std::vector<std::string> stacksOnEngine(const std::string& engine) const;

  // ---- host clean-up (maintenance_handlers.cpp) ----

  // Any method /api/maintenance/df, POST /api/maintenance/prune, GET and POST
  // /api/maintenance/leftovers.
  void handleDiskUsage(http::ResponseWriter& w, http::Request& r);
  void handlePrune(http::ResponseWriter& w, http::Request& r);
  void handleLeftovers(http::ResponseWriter& w, http::Request& r);
  // The named engine's backend and name when it is registered, else the
  // default engine's (its name "" when no engine is registered).
  std::pair<engine::BackendPtr, std::string> maintenanceBackend(const std::string& name) const;
  // The folders of the app-data locations nothing uses (cleanup::FindLeftovers
  // over this server's store, engines and locations).
  Result<cleanup::Leftovers> findLeftovers(const ContextPtr& ctx);
  cleanup::LeftoverDeps leftoverDeps();

  // ---- routes (routes.cpp) ----

  // Registers the API routes on the API router. The "{name}" of a route under
  // /api/stacks/ is checked first: 400 "invalid stack name: ..." when it is
  // not a stack name, whatever the method.
  void routes(http::Mux& mux);
  // The one placeholder of routes whose area is not built yet: 501.
  void notImplemented(http::ResponseWriter& w, http::Request& r);

  // ---- about, health, plugins (about_handlers.cpp) ----
  void handleHealthz(http::ResponseWriter& w, http::Request& r);
  void handleAbout(http::ResponseWriter& w, http::Request& r);
  void handlePlugins(http::ResponseWriter& w, http::Request& r);
  // True unless the settings' disabledPlugins names it.
  bool pluginEnabled(const std::string& name) const;

  // ---- catalog sources (catalog_handlers.cpp) ----
  void handleCatalogs(http::ResponseWriter& w, http::Request& r);
  void handleCatalogRoutes(http::ResponseWriter& w, http::Request& r);

  // ---- catalog files, refresh and its scheduler (catalog_files.cpp,
  // catalog_scheduler.cpp) ----
  void handleCatalogFiles(http::ResponseWriter& w, http::Request& r);
  void handleCatalogRefresh(http::ResponseWriter& w, http::Request& r);
  void handleCatalogRefreshSettings(http::ResponseWriter& w, http::Request& r);

  // ---- first-run state, wizard detail, default restart policies
  // (setup_handlers.cpp) ----
  void handleSetupState(http::ResponseWriter& w, http::Request& r);
  void handleWizardSettings(http::ResponseWriter& w, http::Request& r);
  void handleRestartSettings(http::ResponseWriter& w, http::Request& r);
  // When the last automatic refresh of this process ended (zero before the
  // first) and its error text ("" after a success).
  struct CatalogAuto {
    Clock::SysTime at;
    std::string err;
  };
  CatalogAuto catalogAuto() const;
  void setCatalogAuto(CatalogAuto state);
  // The earliest fetch time of the enabled sources; zero when one was never
  // fetched or none is enabled.
  Clock::SysTime oldestFetch() const;
  // Whether the automatic refresh with this interval is due at now.
  bool catalogAutoDue(std::chrono::nanoseconds interval, Clock::SysTime now) const;
  // The scheduler thread's body: a check at once, then one every 60 s on the
  // server's clock, until rootCtx ends.
  void runCatalogScheduler(const ContextPtr& rootCtx);
  // One check: refreshes every catalog when due, and records the outcome.
  void catalogSchedulerCheck(const ContextPtr& rootCtx);

  // Why path cannot be an app data location, or "" (see replies.h).
  std::string unsafeDataLocation(std::string_view path) const;

  // ---- operation output and outcomes (output_buffers.cpp, outcomes.cpp) ----

  // GET /api/stacks/{name}/output.
  void stackOutput(http::ResponseWriter& w, http::Request& r);
  // Outcomes and pending marks of stack operations (ops/outcomes.h).
  ops::Outcomes& outcomes() { return outcomes_; }
  ops::OpStream recordOutcome(const std::string& stackName, const std::string& action,
                              ops::OpStream stream) {
    return outcomes_.record(stackName, action, std::move(stream));
  }
  ops::PendingMarks& pending() { return outcomes_.marks(); }
  void recordPending(const std::string& stackName, const std::vector<std::string>& services) {
    outcomes_.markPending(stackName, services);
  }
  std::vector<std::string> pendingFor(const stack::Stack& st) const {
    return outcomes_.pendingFor(st);
  }
  ops::OpStream clearPendingAfter(const std::string& stackName,
                                  std::optional<std::vector<std::string>> services,
                                  std::uint64_t seq, ops::OpStream stream) {
    return outcomes_.clearPendingAfter(stackName, std::move(services), seq, std::move(stream));
  }

  // ---- seams: what stack operations and answers ask of other areas ----
  // Each holds its least behaviour until its area replaces it at start-up,
  // before the server serves (the setters are not for later).
  ops::AddressPlan& addresses() { return *addresses_; }
  ops::UpdateStart& updates() { return *updates_; }
  ops::HealthWatch& health() { return *health_; }
  ops::FleetResults& fleet() { return *fleet_; }
  RestartViews& restartViews() { return *restartViews_; }
  DirectorAttachments& director() { return *director_; }
  std::shared_ptr<BootPolicy> bootPolicy() const { return bootPolicy_; }
  // What the terminal route needs of the shutdown and the host checks.
  const ExecHooks& execHooks() const { return *execHooks_; }
  void setAddresses(std::shared_ptr<ops::AddressPlan> p) { addresses_ = std::move(p); }
  void setUpdates(std::shared_ptr<ops::UpdateStart> u) { updates_ = std::move(u); }
  void setHealth(std::shared_ptr<ops::HealthWatch> h) { health_ = std::move(h); }
  void setFleet(std::shared_ptr<ops::FleetResults> f) { fleet_ = std::move(f); }
  void setRestartViews(std::shared_ptr<RestartViews> v) { restartViews_ = std::move(v); }
  void setDirector(std::shared_ptr<DirectorAttachments> d) { director_ = std::move(d); }
  void setBootPolicy(std::shared_ptr<BootPolicy> p) { bootPolicy_ = std::move(p); }
  appjail::DirectorEdits& directorEdits() { return *directorEdits_; }
  void setDirectorEdits(std::shared_ptr<appjail::DirectorEdits> d) {
    directorEdits_ = std::move(d);
  }
  void setExecHooks(std::shared_ptr<ExecHooks> h) { execHooks_ = std::move(h); }

  // The stack-operation runner over this server's store, outcomes, engines
  // and seams, with the process's operation locks unless locks is given.
  ops::Runner runner(ops::OpLocks* locks = nullptr);

  // ---- events and live status (events.cpp, event_loop.cpp) ----

  ops::EventHub& events() { return events_; }
  ops::LiveStatus& live() { return live_; }
  // GET /api/events: the server-sent event stream of one client.
  void handleEvents(http::ResponseWriter& w, http::Request& r);
  // The event loop: a pass every 1.5 s until ctx ends.
  void runEventLoop(const ContextPtr& ctx);
  // One pass of the loop (the loop's thread only).
  void eventLoopPass();

  // ---- stack operations (stack_handlers.cpp, stack_lifecycle.cpp,
  // stack_rename.cpp, detached.cpp) ----

  // Handlers of "/api/stacks/{name}..." routes read the stack's name as
  // r.PathValue("name"); the route table has checked it before they run.

  // GET /api/stacks: every stack with its live status and service views.
  void handleStacksList(http::ResponseWriter& w, http::Request& r);
  // Any other path under /api/stacks/: 400 for a first element that is not a
  // stack name, else 404 (wrong methods, unknown actions, deeper paths).
  void stackRouteMiss(http::ResponseWriter& w, http::Request& r);
  // POST /api/stacks/reorder {"items":[{"name","group"}]}: the whole list's
  // order and groups after a drag and drop (stack_order.cpp).
  void handleReorder(http::ResponseWriter& w, http::Request& r);
  // GET /api/stacks/{name}.
  void stackDetail(http::ResponseWriter& w, http::Request& r);
  // GET /api/stacks/{name}/exec: the terminal (stack_exec.cpp).
  void handleStackExec(http::ResponseWriter& w, http::Request& r);
  // POST /api/stacks/{name}/up, down, restart and update.
  void stackUp(http::ResponseWriter& w, http::Request& r);
  void stackDown(http::ResponseWriter& w, http::Request& r);
  void stackRestart(http::ResponseWriter& w, http::Request& r);
  void stackUpdate(http::ResponseWriter& w, http::Request& r);
  // Up, down, restart and update under the stack's operation lock; pre (the
  // rollback's own step) runs once the lock is held.
  void lifecycle(http::ResponseWriter& w, http::Request& r, const std::string& name,
                 const std::string& action, const std::function<Status()>& pre = nullptr);
  // The services the engine reports running images for; none on failure.
  std::vector<std::string> engineServices(const ContextPtr& ctx, const stack::Stack& st);
  // POST /api/stacks/{name}/rename, GET .../logs, POST .../dismiss-failure
  // (stack_rename.cpp).
  void stackRename(http::ResponseWriter& w, http::Request& r);
  void stackLogs(http::ResponseWriter& w, http::Request& r);
  void stackDismissFailure(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/stacks/{name} ("data=1" removes its app data too) and GET
  // .../delete-preview (stack_delete.cpp).
  void stackDelete(http::ResponseWriter& w, http::Request& r);
  void stackDeletePreview(http::ResponseWriter& w, http::Request& r);
  // Removes the stack (its operation lock held by the caller); base bounds
  // the engine work. See cleanup::Deleter::RemoveStack.
  cleanup::RemoveOutcome removeStack(const std::string& name, bool withData,
                                     const ContextPtr& base = Context::Background());
  // The delete plan and folder rules over this server's store and engines.
  cleanup::Deleter deleter();
  // GET /api/stacks/{name}/login and .../icon, POST .../group
  // (stack_login.cpp, stack_icons.cpp, stack_order.cpp).
  void stackLogin(http::ResponseWriter& w, http::Request& r);
  void stackIcon(http::ResponseWriter& w, http::Request& r);
  void stackGroup(http::ResponseWriter& w, http::Request& r);
  // The stack's login hint; none unless it came from a catalog whose
  // manifest has a login block (any catalog or manifest failure: none).
  std::optional<StackLoginView> loginOf(const ContextPtr& ctx, const stack::Stack& st);
  // Brings the stack up on a thread of its own (1200 s), without a client;
  // label names it in log lines and as the recorded action.
  void upDetached(const std::string& name, const std::string& label);
  DetachedRuns& detached() { return detached_; }

  // ---- versions (stack_versions.cpp, registry_handlers.cpp) ----

  VersionServices& versions() { return *versions_; }
  // GET /api/stacks/{name}/update-check and .../changes; POST .../set-tag,
  // .../rollback and .../unpin.
  void stackUpdateCheck(http::ResponseWriter& w, http::Request& r);
  void stackChanges(http::ResponseWriter& w, http::Request& r);
  void stackSetTag(http::ResponseWriter& w, http::Request& r);
  void stackRollback(http::ResponseWriter& w, http::Request& r);
  void stackUnpin(http::ResponseWriter& w, http::Request& r);
  // Updates services of the stack (all when empty) on a thread of its own,
  // without a client, under the hold taken by the caller, which the run
  // releases when it ends.
  void updateDetached(const std::string& name, ops::StackHold hold,
                      const std::vector<std::string>& services);
  // The registry look-ups of the tag picker.
  void handleRegistryVersions(http::ResponseWriter& w, http::Request& r);
  void handleRegistryRolling(http::ResponseWriter& w, http::Request& r);
  void handleRegistryPlatforms(http::ResponseWriter& w, http::Request& r);
  // The platforms the registry lists for the image's tag (cached 10 minutes).
  Result<std::vector<std::string>> platformsOf(const ContextPtr& ctx, std::string_view image,
                                               std::string_view tag);
  // Why the image's tag cannot run here, "" when it can or nobody knows.
  std::string noBuildHere(const ContextPtr& ctx, std::string_view image, std::string_view tag);
  // The first refusal of noBuildHere for the service's image (every service
  // with an image when service is empty) with the new tag, "" when none.
  std::string noBuildForRetag(const ContextPtr& ctx, std::string_view compose,
                              std::string_view service, std::string_view tag);
  // The tag change of a director service; an httpError carries its status.
  Status directorSetTag(const ContextPtr& ctx, const stack::Stack& st, const std::string& service,
                        const std::string& tag, bool pin);
  // The tag scheme a catalog app gives the repository, or none.
  std::optional<registry::Scheme> schemeFor(std::string_view repository) const;

  // ---- host storage (storage_handlers.cpp) ----

  doctor::Doctor& doctor() const { return *doctor_; }
  // GET lists the engine's volumes with the stacks that use them; POST
  // creates one (local, NFS or SMB).
  void handleVolumes(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/volumes/<name>[?force=true]: 409 while it is mounted.
  void handleVolumeDelete(http::ResponseWriter& w, http::Request& r);
  // POST {"source"}: the engine volume of an nfs:// or smb:// folder.
  void handleVolumeEnsure(http::ResponseWriter& w, http::Request& r);
  // POST {"server","user","password"} to the engine that holds remote volumes.
  void handleSMBCredentials(http::ResponseWriter& w, http::Request& r);
  // Volume name -> the stacks whose compose declares it.
  std::map<std::string, std::vector<std::string>> stackVolumeUses() const;
  // The default app-data location and all of them (never empty).
  std::string storageBase() const;
  std::vector<std::string> appDataLocations() const;
  void handleStorageSettings(http::ResponseWriter& w, http::Request& r);
  void handleFolderSets(http::ResponseWriter& w, http::Request& r);
  // GET lists folders, POST creates one under managed storage; 409 in a jail.
  void handleBrowse(http::ResponseWriter& w, http::Request& r);
  void browseList(http::ResponseWriter& w, http::Request& r);
  void browseMkdir(http::ResponseWriter& w, http::Request& r);
  // Whether path is an app-data location or a folder-set folder, or inside one.
  bool underManagedStorage(std::string_view path) const;

  // ---- the stack editor (editor_handlers.cpp) ----

  // POST /api/stacks/{name}/save: the editor's texts and choices written.
  void stackSave(http::ResponseWriter& w, http::Request& r);
  // POST /api/compose/mounts, any method /api/mount-options, POST
  // /api/compose/pass-env: edits of the text being edited, nothing written.
  void handleComposeMounts(http::ResponseWriter& w, http::Request& r);
  void handleDirectorMounts(http::ResponseWriter& w, const editor::MountsRequest& req);
  void handleMountOptions(http::ResponseWriter& w, http::Request& r);
  void handleComposePassEnv(http::ResponseWriter& w, http::Request& r);

  // ---- app installs (install_handlers.cpp) ----

  // POST /api/apps/install: the app becomes a new stack, saved and started;
  // the engine's output is streamed.
  void handleInstall(http::ResponseWriter& w, http::Request& r);
  // Any method under /api/apps/: <id>/plan answers the install plan (GET
  // only); other paths 404 (app_plan.cpp).
  void handleAppRoutes(http::ResponseWriter& w, http::Request& r);
  void handleAppPlan(http::ResponseWriter& w, http::Request& r, const std::string& appID);
  // Whether a request came over TLS, or from a trusted proxy that says so.
  // Start-up sets it from the sign-in gate; without it nothing is.
  void setOverTLS(std::function<bool(const http::Request&)> fn) { overTLS_ = std::move(fn); }
  bool overTLS(const http::Request& r) const { return overTLS_ && overTLS_(r); }

  // ---- host ports (port_checks.cpp) ----

  // GET /api/ports/free?ports=80,53/udp (any method): the held ones with
  // the next free port above each, found within 10 s.
  void handleFreePorts(http::ResponseWriter& w, http::Request& r);
  // Held ports by the default engine's containers, running stacks' compose
  // files and host programs; ctx bounds the whole check.
  install::FreePorts checkFreePorts(const ContextPtr& ctx, const std::vector<std::string>& specs);

  // ---- adoption (adopt_handlers.cpp) ----

  // GET and POST /api/adopt, GET /api/adopt/names.
  void handleAdopt(http::ResponseWriter& w, http::Request& r);
  void handleAdoptable(http::ResponseWriter& w, http::Request& r);

  // ---- start on boot (boot_start.cpp) ----

  // True while the start-on-boot pass runs; the health judgement leaves
  // stacks alone meanwhile. Any thread.
  bool booting() const { return booting_.load(); }
  void setBooting(bool on) { booting_.store(on); }

 private:
  BackendSet snapshot() const;

  const ServerConfig config_;
  const std::shared_ptr<stack::Manager> manager_;
  const std::shared_ptr<catalog::Cache> cat_;

  mutable std::shared_mutex mu_;  // guards backends_
  BackendSet backends_;

  Clock& clock_;
  const std::shared_ptr<doctor::Doctor> doctor_;
  ops::Outcomes outcomes_;
  std::shared_ptr<ops::AddressPlan> addresses_ = std::make_shared<ops::AddressPlan>();
  std::shared_ptr<ops::UpdateStart> updates_;
  std::shared_ptr<ops::HealthWatch> health_ = std::make_shared<ops::HealthWatch>();
  std::shared_ptr<ops::FleetResults> fleet_ = std::make_shared<ops::FleetResults>();
  std::shared_ptr<RestartViews> restartViews_ = std::make_shared<RestartViews>();
  std::shared_ptr<DirectorAttachments> director_ = std::make_shared<DirectorAttachments>();
  std::shared_ptr<BootPolicy> bootPolicy_ = std::make_shared<BootPolicy>(config_.bootMarker);
  std::shared_ptr<appjail::DirectorEdits> directorEdits_ =
      std::make_shared<appjail::DirectorEdits>();
  std::shared_ptr<ExecHooks> execHooks_;  // set in the constructor
  ops::EventHub events_;
  ops::LiveStatus live_;
  std::atomic<bool> booting_{false};
  // Taken before the catalog cache's source lock, never after it; never held
  // across a refresh.
  mutable std::mutex catalogAutoMu_;  // guards catalogAuto_
  CatalogAuto catalogAuto_;
  std::function<bool(const http::Request&)> overTLS_;
  // Only the event loop's thread touches these two.
  int passes_ = 0;
  std::map<std::string, std::string> fingerprints_;
  std::unique_ptr<VersionServices> versions_;
  // Last, so its runs are cancelled and joined before anything they use dies.
  DetachedRuns detached_;
};

// Every stack but skip (only those meant to run, when asked), loaded in
// full and without a status: the neighbours the conflict checks compare.
std::vector<install::Neighbour> otherStacks(Server& s, std::string_view skip,
                                            bool onlyRunning = false);

// The address and port conflicts of st with the other stacks (their last
// status from the live status cache), the default engine's containers and
// the host's listeners; address clashes end with hint.
std::vector<std::string> stackConflicts(Server& s, const ContextPtr& ctx, const stack::Stack& st,
                                        std::string_view hint);

// The checks before a start (bind folders made, stackConflicts with the hint
// "in the Services tab") as the address seam's Preflight; start-up hands it
// to the server.
std::shared_ptr<ops::AddressPlan> preflightChecks(Server& s);

// What an install asks of the daemon, answered by this server's parts.
std::unique_ptr<install::Host> installHost(Server& s);

// Route handlers are Server methods; the table binds patterns ("[METHOD ]PATH",
// see http::Mux) to them.
using RouteHandler = void (Server::*)(http::ResponseWriter&, http::Request&);
struct Route {
  std::string_view pattern;
  RouteHandler handler;
};
// The API routes, each (method and path) once.
const std::vector<Route>& routeTable();

// Writes v as a JSON reply (status 200 unless given, "Content-Type:
// application/json", the text and a newline).
void writeJSON(http::ResponseWriter& w, const nlohmann::ordered_json& v, int status = 200);

}  // namespace quorl::daemon
