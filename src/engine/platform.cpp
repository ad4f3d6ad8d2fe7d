#include "engine/platform.h"

#include <sys/utsname.h>

#include "base/text.h"

namespace quorl::engine {
namespace {

std::string detect() {
  struct utsname u {};
  if (uname(&u) != 0) return "unknown/unknown";
  std::string os = ToLower(u.sysname);
  std::string arch = ToLower(u.machine);
  if (arch == "x86_64" || arch == "amd64") {
    arch = "amd64";
  } else if (arch == "aarch64" || arch == "arm64") {
    arch = "arm64";
  } else if (arch == "i386" || arch == "i686") {
    arch = "386";
  }
  return os + "/" + arch;
}

}  // namespace

const std::string& HostPlatform() {
  static const std::string platform = detect();
  return platform;
}

}  // namespace quorl::engine
