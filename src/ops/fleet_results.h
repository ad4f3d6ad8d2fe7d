// FleetResults: the cached result of the last fleet update check, which an
// up or update of a stack makes stale. The base class keeps nothing until
// the updates area hands the server its own at start-up. Safe from any
// thread.
#pragma once

#include <string>

namespace quorl::ops {

class FleetResults {
 public:
  virtual ~FleetResults() = default;
  // Drops the stack's cached result.
  virtual void Forget(const std::string&) {}
};

}  // namespace quorl::ops
