/*
 * Works out the host's system name, CPU architecture and podman's CNI folders from uname and, on
 * systems other than FreeBSD, from podman's containers.conf. HostFor depends only on its
 * arguments, so tests can drive it directly. Host() runs detect() once through a function-local
 * static, which C++ initialises thread-safely, and HostPlatform caches its "os/arch" string in the
 * same way.
 */
#include "engine/platform.h"

#include <sys/utsname.h>

#include <cstdlib>

#include "base/file.h"
#include "base/text.h"

namespace quorl::engine {
namespace {

// Lower-cases the machine name, then maps aliases to manifest names, for example "x86_64" to
// "amd64" and "i686" to "386"; any other name passes through lower-cased.
std::string archOf(std::string_view machine) {
  std::string arch = ToLower(machine);
  if (arch == "x86_64" || arch == "amd64") return "amd64";
  if (arch == "aarch64" || arch == "arm64") return "arm64";
  if (arch == "i386" || arch == "i686") return "386";
  return arch;
}

// The value of `key = "value"` inside [section] of a TOML text, "".
std::string tomlString(std::string_view text, std::string_view section, std::string_view key) {
  bool inSection = false;
  for (auto raw : Split(text, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.starts_with("[")) {
      // Only an exact [section] header turns the flag on, so any later header turns it off again.
      inSection = line == "[" + std::string(section) + "]";
      continue;
    }
    if (!inSection || !line.starts_with(key)) continue;
    std::string_view rest = TrimSpace(line.substr(key.size()));
    // The key must be followed by "=" after spaces, so a longer key that merely starts with the
    // same text is skipped.
    if (!rest.starts_with("=")) continue;
    rest = TrimSpace(rest.substr(1));
    // Only quoted values count; the closing quote is the next one of the same kind, so '/x' gives
    // /x. Bare or unterminated values are skipped and the search goes on.
    if (rest.size() < 2 || (rest.front() != '"' && rest.front() != '\'')) continue;
    auto end = rest.find(rest.front(), 1);
    if (end == std::string_view::npos) continue;
    return std::string(rest.substr(1, end - 1));
  }
  return "";
}

// podman's containers.conf as podman itself finds it: $CONTAINERS_CONF, else
// the administrator's file, else the distribution's.
std::string containersConf() {
  // An empty CONTAINERS_CONF counts as unset. A set one whose file cannot be read gives "" without
  // trying the fixed paths.
  if (const char* env = std::getenv("CONTAINERS_CONF"); env != nullptr && *env != '\0') {
    auto text = ReadFile(env);
    return text ? *text : "";
  }
  for (const char* p : {"/etc/containers/containers.conf", "/usr/share/containers/containers.conf"}) {
    if (auto text = ReadFile(p)) return *text;
  }
  return "";
}

HostSystem detect() {
  struct utsname u {};
  // If uname fails, the system and machine become "unknown" and no configuration is read.
  if (uname(&u) != 0) return HostFor("unknown", "unknown", "");
  return HostFor(u.sysname, u.machine, containersConf());
}

}  // namespace

HostSystem HostFor(std::string_view sysname, std::string_view machine,
                   std::string_view containersConfText) {
  HostSystem h;
  h.os = ToLower(sysname);
  h.arch = archOf(machine);
  if (h.os == "freebsd") {
    h.cniConfigDir = "/usr/local/etc/cni/net.d";
    h.cniLeaseDir = "/var/run/cni/networks";
    h.cniResultDir = "/var/lib/cni/results";
    h.psShowsEnvironment = true;
    h.sockstatListeners = true;
  } else {
    std::string dir = tomlString(containersConfText, "network", "network_config_dir");
    // Without network_config_dir in the [network] section, podman's default folder is used.
    h.cniConfigDir = dir.empty() ? "/etc/cni/net.d" : dir;
    h.cniLeaseDir = "/var/lib/cni/networks";
    h.cniResultDir = "/var/lib/cni/results";
    h.psShowsEnvironment = false;
  }
  return h;
}

const HostSystem& Host() {
  static const HostSystem host = detect();
  return host;
}

const std::string& HostPlatform() {
  static const std::string platform = Host().Platform();
  return platform;
}

}  // namespace quorl::engine
