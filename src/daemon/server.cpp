#include "daemon/server.h"

#include "daemon/versions.h"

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

Server::Server(ServerConfig config, std::shared_ptr<stack::Manager> manager,
               std::shared_ptr<catalog::Cache> cat, BackendSet backends)
    : config_(std::move(config)),
      manager_(std::move(manager)),
      cat_(std::move(cat)),
      backends_(std::move(backends)),
      clock_(*config_.clock),
      doctor_(config_.doctor ? config_.doctor : doctor::HostDoctor()),
      live_(*config_.clock),
      versions_(std::make_unique<VersionServices>(registryOptions(config_), *config_.clock)) {}

Server::~Server() = default;

}  // namespace quorl::daemon
