/*
 * Holds the fixed list of system folders and answers membership by exact string comparison,
 * scanning all 32 entries in order. No normalisation is done here, so "/etc/" or "/usr//local" do
 * not match.
 */
#include "base/system_folders.h"

#include <array>

namespace quorl {
namespace {

constexpr std::array<std::string_view, 32> kSystemFolders = {
    "/",        "/bin",     "/boot",      "/compat",  "/dev",       "/etc",    "/home",
    "/lib",     "/lib32",   "/lib64",     "/libexec", "/media",     "/mnt",    "/opt",
    "/proc",    "/rescue",  "/root",      "/run",     "/sbin",      "/srv",    "/sys",
    "/tmp",     "/usr",     "/usr/local", "/var",     "/var/cache", "/var/db", "/var/lib",
    "/var/log", "/var/run", "/var/tmp",   "/zroot",
};

}  // namespace

bool IsSystemFolder(std::string_view cleanPath) {
  for (auto f : kSystemFolders) {
    if (f == cleanPath) return true;
  }
  return false;
}

}  // namespace quorl
