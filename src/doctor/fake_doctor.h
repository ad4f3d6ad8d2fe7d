// A host doctor for tests that answers a fixed host mode: Jailed() stands in
// for a daemon running inside a jail. Test-only.
#pragma once

#include <memory>
#include <string>

#include "doctor/host_mode.h"

namespace quorl::doctor::testing {

class FixedDoctor : public Doctor {
 public:
  explicit FixedDoctor(std::string mode) : mode_(std::move(mode)) {}
  std::string HostMode() override { return mode_; }

 private:
  const std::string mode_;
};

inline std::shared_ptr<Doctor> Jailed() { return std::make_shared<FixedDoctor>(kContainerMode); }

}  // namespace quorl::doctor::testing
