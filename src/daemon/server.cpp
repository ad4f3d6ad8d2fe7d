/*
 * Builds the daemon's one Server from its config, stack store, catalog cache and engine backends,
 * and hands out stack-operation runners wired to it. The constructor derives the clock, outcomes,
 * update seam and version services from the already-moved config and manager; runner() collects
 * the current seams and engine lookups into one ops::Runner.
 */
#include "daemon/server.h"

#include "daemon/recorded_update.h"
#include "daemon/shutdown.h"
#include "daemon/stack_exec.h"
#include "daemon/versions.h"
#include "ops/stack_locks.h"

namespace quorl::daemon {

namespace {

registry::ClientOptions registryOptions(const ServerConfig& c) {
  registry::ClientOptions o;
  o.http.timeout = c.registryTimeout;
  o.http.rootCertsPem = c.registryRoots;
  o.clock = c.clock;
  return o;
}

}  // namespace

// The initializers read config_ and manager_, which works because those fields are declared, and
// so built, before the ones that use them.
Server::Server(ServerConfig config, std::shared_ptr<stack::Manager> manager,
               std::shared_ptr<catalog::Cache> cat, BackendSet backends)
    : config_(std::move(config)),
      manager_(std::move(manager)),
      cat_(std::move(cat)),
      backends_(std::move(backends)),
      clock_(*config_.clock),
      doctor_(config_.doctor ? config_.doctor : doctor::HostDoctor()),
      outcomes_(*manager_, *config_.clock),
      updates_(std::make_shared<RecordedUpdate>(ops::stackOps(), outcomes_, *manager_)),
      live_(*config_.clock),
      versions_(std::make_unique<VersionServices>(registryOptions(config_), *config_.clock)) {
  execHooks_ = std::make_shared<ExecHooks>(ExecHooks{.trackShell = trackShell});
}

Server::~Server() = default;

ops::Runner Server::runner(ops::OpLocks* locks) {
  ops::Runner::Parts p;
  p.manager = manager_.get();
  // A null locks means the process-wide stack operation locks.
  p.locks = locks ? locks : &ops::stackOps();
  p.outcomes = &outcomes_;
  // These lambdas capture this, so a runner must not outlive the server.
  p.backendFor = [this](const stack::Stack& st) { return backendFor(st); };
  p.defaultEngine = [this] { return defaultEngine(); };
  // The seam pointers are read now, so a setter called later does not reach runners already built.
  p.addresses = addresses_.get();
  p.updates = updates_.get();
  p.health = health_.get();
  p.fleet = fleet_.get();
  return ops::Runner(std::move(p));
}

}  // namespace quorl::daemon
