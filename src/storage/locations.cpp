#include "storage/locations.h"

#include <array>
#include <climits>
#include <cstdlib>
#include <set>

#include "base/system_folders.h"
#include "base/text.h"

namespace quorl::storage {
namespace {

// Folders whose whole content belongs to the system: nothing inside them
// either. /usr/home is where FreeBSD keeps the home folders.
constexpr std::array<std::string_view, 14> kSystemTrees = {
    "/etc",     "/boot",   "/bin", "/sbin", "/lib",  "/lib32",  "/lib64",
    "/libexec", "/rescue", "/dev", "/proc", "/root", "/var/db", "/usr",
};
constexpr std::string_view kHomes = "/usr/home";

bool inside(std::string_view p, std::string_view dir) {
  return p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '/';
}

// True when p is root or holds root below it.
bool holds(std::string_view p, std::string_view root) {
  return p == root || p == "/" || inside(root, p);
}

// The system reason of a cleaned path, or "".
std::string systemReason(const std::string& p, std::string_view root) {
  if (IsSystemFolder(p)) return "is a system folder";
  if (p == root || inside(p, root)) return "";
  if (p == kHomes || inside(p, kHomes)) return "";
  for (auto t : kSystemTrees) {
    if (inside(p, t)) return "lies inside the system folder " + std::string(t);
  }
  return "";
}

// The path with every link resolved: the deepest folder of it that exists,
// resolved, with the rest appended; the cleaned path when even that fails.
std::string resolveLinks(const std::string& clean) {
  std::string head = clean, tail;
  char buf[PATH_MAX];
  while (true) {
    if (::realpath(head.c_str(), buf) != nullptr) {
      return tail.empty() ? std::string(buf) : CleanPath(std::string(buf) + "/" + tail);
    }
    if (head == "/" || head.empty()) return clean;
    std::string base = BaseName(head);
    tail = tail.empty() ? base : base + "/" + tail;
    head = DirName(head);
  }
}

}  // namespace

std::string DefaultAppData(std::string_view dataRoot) { return JoinPath(dataRoot, "containers"); }

std::string StorageBase(const std::vector<std::string>& appData, std::string_view envBase,
                        std::string_view dataRoot) {
  if (!appData.empty()) return appData.front();
  if (!envBase.empty()) return std::string(envBase);
  return DefaultAppData(dataRoot);
}

std::vector<std::string> AppDataLocations(const std::vector<std::string>& appData,
                                          std::string_view envBase, std::string_view dataRoot) {
  if (!appData.empty()) return appData;
  return {StorageBase(appData, envBase, dataRoot)};
}

std::string ChooseAppData(std::string_view requested, const std::vector<std::string>& locations) {
  std::string_view want = TrimSpace(requested);
  for (const auto& l : locations) {
    if (!want.empty() && l == want) return l;
  }
  return locations.empty() ? "" : locations.front();
}

std::string UnsafeDataLocation(std::string_view path, std::string_view dataRoot) {
  std::string clean = CleanPath(path);
  std::string root = CleanPath(dataRoot);
  if (auto why = systemReason(clean, root); !why.empty()) return clean + " " + why;
  if (holds(clean, root)) return clean + " holds quorl's own folder (" + root + ")";
  // A link (or a path through one) may lead to a folder the text does not name.
  std::string real = resolveLinks(clean);
  if (real == clean) return "";
  std::string realRoot = resolveLinks(root);
  std::string link = clean + " (a link to " + real + ")";
  if (auto why = systemReason(real, realRoot); !why.empty()) return link + " " + why;
  if (holds(real, root) || holds(real, realRoot)) {
    return link + " holds quorl's own folder (" + root + ")";
  }
  return "";
}

Result<std::vector<std::string>> CleanLocations(const std::vector<std::string>& locations,
                                                std::string_view base, std::string_view dataRoot) {
  std::vector<std::string> in = locations;
  if (in.empty() && !TrimSpace(base).empty()) in.emplace_back(base);
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& entry : in) {
    std::string l(TrimSpace(entry));
    if (l != "/") l = std::string(TrimRight(l, "/"));
    if (l.empty() || seen.contains(l)) continue;
    if (!l.starts_with("/")) {
      return Fail("App data locations must be absolute paths: " + l, ErrorKind::kInvalid);
    }
    if (auto why = UnsafeDataLocation(l, dataRoot); !why.empty()) {
      return Fail(
          "not an App data location: " + why + ". Pick a folder of its own, like /containers",
          ErrorKind::kInvalid);
    }
    seen.insert(l);
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace quorl::storage
