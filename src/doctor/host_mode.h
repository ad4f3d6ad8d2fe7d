// doctor::Doctor: what the rest of the daemon asks of the host doctor. It
// holds the host mode (whether the daemon runs on the host or inside a jail)
// and the package installer for now; the doctor's checks join it here. The
// server holds one and hands it to the areas that need it; tests hand in a
// stand-in (fake_doctor.h). Implementations are safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "doctor/pkg_install.h"

namespace quorl::doctor {

inline constexpr char kHostMode[] = "host";            // the daemon runs on the host
inline constexpr char kContainerMode[] = "container";  // the daemon runs inside a jail

class Doctor {
 public:
  virtual ~Doctor() = default;
  // kContainerMode inside a jail, else kHostMode.
  virtual std::string HostMode() = 0;
  // Installs host packages (see PkgInstall) on the real host's pkg.
  virtual Status PkgInstall(const ContextPtr& ctx, Writer& out, const std::string& packages) {
    return doctor::PkgInstall(ctx, out, packages);
  }
};

// The real host: the sysctl security.jail.jailed reads 1 inside a jail. A
// system without jails is always the host.
std::string hostMode();

// The doctor of the real host; pkg says where its package installs run.
std::shared_ptr<Doctor> HostDoctor(PkgHost pkg = {});

}  // namespace quorl::doctor
