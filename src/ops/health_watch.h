// HealthWatch: what stack operations and the stack list tell the health
// monitor. The base class does nothing until the health area hands the
// server its own at start-up. Safe from any thread.
#pragma once

#include <string>

#include "base/clock.h"
#include "engine/records.h"

namespace quorl::ops {

class HealthWatch {
 public:
  virtual ~HealthWatch() = default;
  // Forgets what it knew of the stack (an operation changed it).
  virtual void Reset(const std::string&) {}
  // Sees a stack's live status; may fill in details of its containers.
  virtual void Observe(const std::string&, engine::StackStatus&, Clock::SysTime) {}
};

}  // namespace quorl::ops
