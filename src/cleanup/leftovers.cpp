/*
 * Finds data folders in the app-data locations that no stack binds and no engine's containers
 * mount, and removes one such folder on request. FindLeftovers first gathers stack names and
 * resolved bind sources from the store, then host mounts from each backend that implements
 * MountLister, then walks each location's entries. RemoveLeftover runs that scan again and deletes
 * only a path the new scan lists.
 */
#include "cleanup/leftovers.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"

namespace quorl::cleanup {

namespace fs = std::filesystem;

nlohmann::ordered_json ToJson(const Leftovers& l) {
  nlohmann::ordered_json j;
  j["folders"] = nlohmann::ordered_json::array();
  for (const DataDir& d : l.folders) j["folders"].push_back(ToJson(d));
  if (!l.unchecked.empty()) j["unchecked"] = l.unchecked;
  return j;
}

namespace {

// The entry names of dir in byte order; what cannot be read is left out.
std::vector<std::string> entryNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<Leftovers> FindLeftovers(const ContextPtr& ctx, const LeftoverDeps& deps) {
  // Any failure to list the store or load a stack fails the whole scan, so no folder is offered
  // while a stack's binds are unknown.
  QUORL_ASSIGN_OR_RETURN(auto stacks, deps.store->List());
  std::set<std::string> stackNames;
  std::vector<std::string> used;
  for (const auto& listed : stacks) {
    stackNames.insert(listed.name);
    QUORL_ASSIGN_OR_RETURN(auto st, deps.store->Get(listed.name));
    for (const compose::Mount& m : StackMounts(st, deps.director)) {
      // Sources are resolved so that a bind given through a link is compared by its target.
      if (m.Kind == "bind" && m.Source.starts_with("/")) used.push_back(Resolved(m.Source));
    }
  }

  Leftovers out;
  for (const auto& [name, backend] : deps.backends) {
    // Listing host mounts is an optional capability; a backend without it is reported as unchecked
    // rather than failing the scan.
    auto* lister = dynamic_cast<engine::MountLister*>(backend.get());
    if (lister == nullptr) {
      out.unchecked.push_back(name);
      continue;
    }
    QUORL_ASSIGN_OR_RETURN(auto mounts, lister->HostMounts(ctx));
    for (const auto& p : mounts) used.push_back(Resolved(p));
  }
  std::sort(out.unchecked.begin(), out.unchecked.end());

  for (const std::string& root : deps.locations) {
    for (const std::string& name : entryNames(root)) {
      if (name.starts_with(".")) continue;
      if (stackNames.contains(name)) continue;
      // An install in flight has provisioned its folder before its stack is
      // saved: the folder is about to be used.
      if (deps.store->IsReserved(name)) continue;
      const std::string path = JoinPath(root, name);
      // Plain files and links, even links to folders, are skipped.
      if (!IsRealDir(path)) continue;
      const std::string real = Resolved(path);
      bool inUse = std::any_of(used.begin(), used.end(), [&](const std::string& u) {
        // Both directions count: a mount inside the folder uses part of it, and a mount of an
        // enclosing folder, such as the location itself or "/", covers it.
        return Within(u, real) || Within(real, u);
      });
      if (inUse) continue;
      FolderSize size = DirSize(path, deps.sizeLimit, *deps.clock);
      out.folders.push_back(DataDir{path, size.bytes, size.more});
    }
  }
  return out;
}

RemoveOutcome RemoveLeftover(const ContextPtr& ctx, const LeftoverDeps& deps,
                             const std::string& path) {
  auto scan = FindLeftovers(ctx, deps);
  if (!scan) {
    return {500, "not removed: could not work out what is in use: " + scan.error().message()};
  }
  // The path is compared with the listed JoinPath(root, name), so "/apps/old/" matches "/apps/old"
  // but a spelling through a link does not.
  const std::string want = CleanPath(path);
  auto it = std::find_if(scan->folders.begin(), scan->folders.end(),
                         [&](const DataDir& d) { return d.path == want; });
  if (it == scan->folders.end()) {
    return {409, path +
                     " is not left-over app data (a stack or container uses it, or it is not in "
                     "an app-data location)"};
  }
  std::error_code ec;
  // remove_all deletes the whole tree; the match above is what limits it to a listed folder.
  fs::remove_all(it->path, ec);
  if (ec) return {500, "could not remove " + it->path + ": " + ec.message()};
  Logf("removed left-over app data {}", it->path);
  return {};
}

}  // namespace quorl::cleanup
