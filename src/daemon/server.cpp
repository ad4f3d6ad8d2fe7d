#include "daemon/server.h"

namespace quorl::daemon {

Server::Server(ServerConfig config, std::shared_ptr<stack::Manager> manager,
               std::shared_ptr<catalog::Cache> cat, BackendSet backends)
    : config_(std::move(config)),
      manager_(std::move(manager)),
      cat_(std::move(cat)),
      backends_(std::move(backends)),
      clock_(*config_.clock),
      live_(*config_.clock) {}

}  // namespace quorl::daemon
