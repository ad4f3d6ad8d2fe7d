// UpdateStart: how an update of a stack's services starts. The base class is
// the least behaviour: the engine's Update of the services under a watchable
// context, its stream wrapped so the applied pending marks are cleared. The
// updates area replaces it at start-up with one that also records rollback
// images and keeps addresses. Safe from any number of operation threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ops/op_stream.h"

namespace quorl::engine {
class Backend;
}
namespace quorl::stack {
struct Stack;
}

namespace quorl::ops {

class OpLocks;
class Outcomes;

class UpdateStart {
 public:
  // locks and outcomes outlive the object.
  UpdateStart(OpLocks& locks, Outcomes& outcomes) : locks_(locks), outcomes_(outcomes) {}
  virtual ~UpdateStart() = default;

  // Starts the update of services (all when empty) on ctx; seq is the
  // operation's pending-mark sequence; recordRollback is false for a
  // rollback's own update. An update that does not start is an error.
  virtual Result<OpStream> Start(engine::Backend& backend, const ContextPtr& ctx,
                                 const stack::Stack& st, std::uint64_t seq,
                                 const std::vector<std::string>& services, bool recordRollback);

 protected:
  OpLocks& locks_;
  Outcomes& outcomes_;
};

}  // namespace quorl::ops
