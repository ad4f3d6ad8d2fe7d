/*
 * Finds out whether the daemon runs inside a jail and wraps that answer, with package installs on
 * a chosen pkg host, in the Doctor that HostDoctor returns.
 */
#include "doctor/host_mode.h"

#if defined(__FreeBSD__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

namespace quorl::doctor {
namespace {

class RealDoctor : public Doctor {
 public:
  explicit RealDoctor(PkgHost pkg) : pkg_(std::move(pkg)) {}
  std::string HostMode() override { return hostMode(); }
  Status PkgInstall(const ContextPtr& ctx, Writer& out, const std::string& packages) override {
    return doctor::PkgInstall(ctx, out, packages, pkg_);
  }

 private:
  const PkgHost pkg_;
};

}  // namespace

std::string hostMode() {
#if defined(__FreeBSD__)
  int jailed = 0;
  size_t len = sizeof jailed;
  // A failing sysctl or any value other than 1 counts as the host.
  if (::sysctlbyname("security.jail.jailed", &jailed, &len, nullptr, 0) == 0 && jailed == 1) {
    return kContainerMode;
  }
#endif
  return kHostMode;
}

std::shared_ptr<Doctor> HostDoctor(PkgHost pkg) {
  return std::make_shared<RealDoctor>(std::move(pkg));
}

}  // namespace quorl::doctor
