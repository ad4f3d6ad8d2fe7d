/*
 * Folder browsing and creation for storage settings. ListFolders lists the subfolders of the
 * nearest existing folder of a path, and to_json turns a listing into JSON. ManagedRoots builds
 * the list of roots that UnderManagedStorage and MakeFolder test paths against. Every path is
 * passed through CleanPath before prefix tests.
 */
#include "storage/browse.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "manifest/safedir.h"
#include "storage/locations.h"

namespace quorl::storage {
namespace {

bool isFolder(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A prefix on a path-component boundary: "/data" holds "/data/x" but not "/database".
bool under(std::string_view p, std::string_view root) {
  return p == root || (p.starts_with(root) && p.size() > root.size() && p[root.size()] == '/');
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Listing& l) {
  auto entries = nlohmann::ordered_json::array();
  for (const auto& e : l.entries) entries.push_back({{"name", e.name}, {"isDir", e.isDir}});
  j = nlohmann::ordered_json::object();
  j["entries"] = std::move(entries);
  j["parent"] = l.parent;
  j["path"] = l.path;
  j["requested"] = l.requested;
}

Result<Listing> ListFolders(std::string_view path) {
  Listing l;
  // An empty path lists "/".
  l.requested = CleanPath(path.empty() ? "/" : path);
  if (!l.requested.starts_with("/")) return Fail("path must be absolute", ErrorKind::kInvalid);
  std::string dir = l.requested;
  while (dir != "/" && !isFolder(dir)) dir = DirName(dir);
  // The unique_ptr closes the directory on every return.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return Fail(ErrnoError("open " + dir));
  while (dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // stat follows links, so a link to a folder is listed as one. Anything that is not a folder is
    // skipped, so every entry has isDir true.
    if (isFolder(JoinPath(dir, name))) l.entries.push_back({name, true});
  }
  std::sort(l.entries.begin(), l.entries.end(),
            [](const BrowseEntry& a, const BrowseEntry& b) { return a.name < b.name; });
  l.path = dir;
  // The parent is empty only at "/".
  l.parent = dir == "/" ? "" : DirName(dir);
  return l;
}

std::vector<std::string> ManagedRoots(const std::vector<std::string>& appDataLocations,
                                      const std::vector<FolderSet>& sets,
                                      std::string_view dataRoot) {
  std::vector<std::string> candidates = appDataLocations;
  for (const auto& s : sets) {
    for (const auto& f : s.folders) {
      // Only absolute folder-set entries without "{{" count.
      if (f.starts_with("/") && !Contains(f, "{{")) candidates.push_back(f);
    }
  }
  // Settings written before these checks existed may still name a system
  // folder; the browser never makes app-owned folders there.
  std::vector<std::string> roots;
  for (const auto& c : candidates) {
    std::string r = CleanPath(c);
    // "/" is dropped because it would hold every path.
    if (r == "/" || !UnsafeDataLocation(r, dataRoot).empty()) continue;
    roots.push_back(std::move(r));
  }
  return roots;
}

bool UnderManagedStorage(std::string_view path, const std::vector<std::string>& roots) {
  std::string p = CleanPath(path);
  for (const auto& root : roots) {
    std::string r = CleanPath(root);
    if (r != "/" && under(p, r)) return true;
  }
  return false;
}

Result<std::string> MakeFolder(std::string_view path, std::string_view name,
                               const std::vector<std::string>& roots, Owner system, Owner apps) {
  std::string parent = CleanPath(path);
  if (!parent.starts_with("/")) return Fail("path must be absolute", ErrorKind::kInvalid);
  std::string n = CleanPath(name);
  // After cleaning, names that are absolute or climb above the parent are refused. Names with
  // several components are allowed.
  if (n == "." || n.starts_with("/") || n == ".." || n.starts_with("../")) {
    return Fail("invalid directory name", ErrorKind::kInvalid);
  }
  std::string target = JoinPath(parent, n);
  // The outermost root that holds the target decides what belongs to apps.
  std::string root;
  for (const auto& r : roots) {
    std::string c = CleanPath(r);
    // The shortest holding root wins. With roots /srv and /srv/media, the target /srv/media/tv is
    // decided by /srv.
    if (c != "/" && under(target, c) && (root.empty() || c.size() < root.size())) root = c;
  }
  if (root.empty()) {
    return Fail("quorl only creates folders under its App data locations or folder sets; create " +
                    target + " by hand",
                ErrorKind::kPermission);
  }
  // The creation's refusals are refusals of this request, whatever their cause.
  auto refused = [](const Error& e) { return Fail(e.message(), ErrorKind::kPermission); };
  // The parent of the chosen root is made with the system owner, then the target with the apps
  // owner, both with mode 0755.
  if (auto st = manifest::MkdirOwned(DirName(root), system.uid, system.gid, 0755); !st) {
    return refused(st.error());
  }
  if (auto st = manifest::MkdirOwned(target, apps.uid, apps.gid, 0755); !st) {
    return refused(st.error());
  }
  return target;
}

}  // namespace quorl::storage
