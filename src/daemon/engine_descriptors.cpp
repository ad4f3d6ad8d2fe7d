/*
 * Builds the engine descriptors the daemon offers: podman's own, and an appjail one whose
 * availability probe checks the host mode and both tools, then reports appjail unavailable in
 * every case. The list is filtered by OS, and the names can be joined for display.
 */
#include "daemon/engine_descriptors.h"

#include "base/text.h"
#include "daemon/start_defaults.h"
#include "engine/podman/backend.h"
#include "engine/unavailable.h"
#include "hostexec/runner.h"

namespace quorl::daemon {
namespace {

bool onPath(const std::string& program) { return hostexec::LookPath(program).has_value(); }

engine::Descriptor podmanDescriptor() { return podman::EngineDescriptor(); }

engine::Descriptor appjailDescriptor() {
  engine::Descriptor d;
  d.name = "appjail";
  d.description = "Native FreeBSD jails from OCI images, orchestrated by appjail-director.";
  d.package = "appjail sysutils/py-director";
  d.os = "freebsd";
  d.directorBundles = true;
  // The checks run in order (inside a jail, then appjail, then appjail-director), and the first
  // one that fails gives the reason shown.
  d.available = [] {
    if (hostMode() == "container") {
      return engine::Availability{
          false,
          "dovuva is running inside a jail; appjail cannot manage jails from within one -- run "
          "quorld directly on the host",
          ""};
    }
    if (!onPath("appjail")) {
      return engine::Availability{
          false, "appjail not found in PATH (pkg install -y appjail sysutils/py-director)", ""};
    }
    if (!onPath("appjail-director")) {
      return engine::Availability{
          false, "appjail-director not found in PATH (pkg install -y sysutils/py-director)", ""};
    }
    // The tools are there, but this build has no AppJail engine to drive
    // them: a placeholder backend must never count as an enabled engine.
    return engine::Availability{
        false, "appjail is installed, but this quorld has no AppJail engine yet", ""};
  };
  // A placeholder backend; since the probe never reports usable, nothing enables it.
  d.newBackend = [] { return engine::Unavailable("appjail"); };
  return d;
}

}  // namespace

std::vector<engine::Descriptor> engineDescriptors() {
  std::vector<engine::Descriptor> out;
  // Each descriptor is a copy, so it can be moved into the result.
  for (auto d : {podmanDescriptor(), appjailDescriptor()}) {
    // Descriptors with no OS, or with freebsd, are kept; any other OS is dropped.
    if (d.os.empty() || d.os == "freebsd") out.push_back(std::move(d));
  }
  return out;
}

std::string engineNamesText(const std::vector<engine::Descriptor>& descriptors) {
  std::vector<std::string> names;
  for (const auto& d : descriptors) names.push_back(d.name);
  // For example, podman and appjail give "podman|appjail"; an empty list gives an empty string.
  return Join(names, "|");
}

}  // namespace quorl::daemon
