// The host the daemon runs on, read once from the running system: the one
// place where behaviour that differs between systems is decided. "freebsd"
// with its CNI folders and `ps -e` on the production host; "linux" with
// podman's own CNI folders and /proc on the Debian machines the end-to-end
// tests run on. Immutable after the first call; any thread may read it.
#pragma once

#include <string>
#include <string_view>

namespace quorl::engine {

struct HostSystem {
  std::string os;    // uname's system name in lower case: "freebsd", "linux"
  std::string arch;  // as image manifests name it: "amd64", "arm64", "386"
  // Where podman keeps its CNI network lists, the addresses it leases on them
  // and the cached attachment results.
  std::string cniConfigDir;
  std::string cniLeaseDir;
  std::string cniResultDir;
  // How a process's environment is read: appended to each command line by
  // `ps -e` (FreeBSD), or from /proc/<pid>/environ (Linux).
  bool psShowsEnvironment = false;
  // Who listens on a host port: sockstat (FreeBSD), or the kernel's socket
  // tables under /proc (Linux).
  bool sockstatListeners = false;

  // "os/arch".
  std::string Platform() const { return os + "/" + arch; }
};

// The running host.
const HostSystem& Host();

// The host of that uname system name and machine; containersConf is the text
// of podman's containers.conf (its [network] network_config_dir, when set,
// is the CNI folder on Linux). For tests and Host().
HostSystem HostFor(std::string_view sysname, std::string_view machine,
                   std::string_view containersConf);

// "os/arch" of the running host.
const std::string& HostPlatform();

}  // namespace quorl::engine
