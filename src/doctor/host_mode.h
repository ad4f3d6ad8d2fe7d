// doctor::Doctor: what the rest of the daemon asks of the host doctor. It
// holds only the host mode for now (whether the daemon runs on the host or
// inside a jail); the doctor's checks join it here. The server holds one and
// hands it to the areas that need it; tests hand in a stand-in
// (fake_doctor.h). Implementations are safe from any thread.
#pragma once

#include <memory>
#include <string>

namespace quorl::doctor {

inline constexpr char kHostMode[] = "host";            // the daemon runs on the host
inline constexpr char kContainerMode[] = "container";  // the daemon runs inside a jail

class Doctor {
 public:
  virtual ~Doctor() = default;
  // kContainerMode inside a jail, else kHostMode.
  virtual std::string HostMode() = 0;
};

// The real host: the sysctl security.jail.jailed reads 1 inside a jail. A
// system without jails is always the host.
std::string hostMode();

// The doctor of the real host.
std::shared_ptr<Doctor> HostDoctor();

}  // namespace quorl::doctor
