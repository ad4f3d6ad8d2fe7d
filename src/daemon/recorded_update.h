// RecordedUpdate: the update start the server uses: before the engine's
// update it records the running images of the updated services as the
// stack's rollback targets (what a rollback returns to), unless the update is
// a rollback's own. Safe from any number of operation threads.
#pragma once

#include "ops/update_start.h"

namespace quorl::stack {
class Manager;
}

namespace quorl::daemon {

class RecordedUpdate : public ops::UpdateStart {
 public:
  // locks, outcomes and manager outlive the object.
  RecordedUpdate(ops::OpLocks& locks, ops::Outcomes& outcomes, stack::Manager& manager)
      : UpdateStart(locks, outcomes), manager_(manager) {}

  Result<ops::OpStream> Start(engine::Backend& backend, const ContextPtr& ctx,
                              const stack::Stack& st, std::uint64_t seq,
                              const std::vector<std::string>& services,
                              bool recordRollback) override;

 private:
  stack::Manager& manager_;
};

}  // namespace quorl::daemon
