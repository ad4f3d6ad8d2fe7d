/*
 * Path and folder rules for stack data: lexical containment of cleaned paths, containment after
 * following links, bind-mount lookups, a time-bounded size walk, and collecting candidate data
 * folders and other stacks' bind sources. Within is the comparator the rest build on:
 * WithinResolved feeds it Resolved paths, and BindsInside applies it to absolute bind sources.
 * StackMounts turns either a compose text or a director reader's volumes into one mount list,
 * which OtherStacksBinds reads for each stack. DirSize and IsRealDir use lstat, so links are
 * neither counted nor treated as folders.
 */
#include "cleanup/folders.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <system_error>

#include "base/text.h"

namespace quorl::cleanup {

namespace fs = std::filesystem;

bool Within(std::string_view path, std::string_view root) {
  const std::string p = CleanPath(path);
  const std::string r = CleanPath(root);
  // A relative path is not within an absolute root, nor the other way round, even when the texts
  // overlap.
  if (IsAbsPath(p) != IsAbsPath(r)) return false;
  if (p == r) return true;
  // Root "/" holds every absolute path; relative ones were already turned away above.
  if (r == "/") return true;
  // A root of "." holds every relative path that does not climb out: "a/b" is within, "../b" is
  // not.
  if (r == ".") return p != ".." && !p.starts_with("../");
  // The added "/" keeps out a sibling with a longer name: "/data/apps/webby" does not start with
  // "/data/apps/web/".
  if (!p.starts_with(r + "/")) return false;
  // A clean path keeps ".." only in front: below a root of ".." elements,
  // more of them lead out again.
  std::string_view rest = std::string_view(p).substr(r.size() + 1);
  return rest != ".." && !rest.starts_with("../");
}

std::string Resolved(std::string_view path) {
  std::error_code ec;
  // weakly_canonical follows links through the part that exists and appends the rest lexically; on
  // an error or an empty result the input is only cleaned.
  fs::path p = fs::weakly_canonical(fs::path(std::string(path)), ec);
  if (ec || p.empty()) return CleanPath(path);
  return CleanPath(p.string());
}

bool WithinResolved(std::string_view path, std::string_view root) {
  return Within(Resolved(path), Resolved(root));
}

bool BindsInside(const std::vector<compose::Mount>& mounts, std::string_view folder) {
  for (const compose::Mount& m : mounts) {
    // Only kind "bind" with a source starting "/" is compared; named volumes and relative sources
    // never count.
    if (m.Kind == "bind" && m.Source.starts_with("/") && Within(m.Source, folder)) return true;
  }
  return false;
}

bool IsRealDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FolderSize DirSize(const std::string& path, Clock::Duration limit, Clock& clock) {
  FolderSize out;
  const Clock::SteadyTime start = clock.Steady();
  // A depth-first walk with an explicit stack of folders still to read, so a deep tree needs no
  // recursion.
  std::vector<fs::path> pending{fs::path(path)};
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    // A folder that cannot be opened, or whose reading fails partway, stops its loop with ec set;
    // a missing path thus yields zero bytes.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      // The clock is read before each entry, so the partial sum returned with more set covers only
      // the entries seen before the limit passed.
      if (clock.Steady() - start > limit) {
        out.more = true;
        return out;
      }
      struct stat st {};
      // lstat does not follow links, so a link is neither regular nor a directory here and is
      // neither counted nor entered.
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        out.bytes += st.st_size;
      } else if (S_ISDIR(st.st_mode)) {
        pending.push_back(it->path());
      }
    }
  }
  return out;
}

std::vector<compose::Mount> StackMounts(const stack::Stack& st, const DirectorVolumes& director) {
  // Without a director text, the compose text is read with the stack's environment.
  if (TrimSpace(st.director).empty()) return compose::Mounts(st.compose, st.EnvMap());
  std::vector<compose::Mount> out;
  // A director text with no reader yields no mounts.
  if (!director) return out;
  for (const DirectorVolume& v : director(st)) {
    compose::Mount m;
    m.Source = v.source.empty() ? v.name : v.source;
    m.Dest = v.dest;
    m.ReadOnly = v.readOnly;
    m.Options = v.options;
    m.Service = v.service;
    // Kind follows the source: "/" in front means bind, any other non-empty source means volume,
    // and an empty source leaves Kind empty.
    if (m.Source.starts_with("/")) {
      m.Kind = "bind";
    } else if (!m.Source.empty()) {
      m.Kind = "volume";
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> DataLocations(const std::vector<std::string>& appDataLocations,
                                       std::string_view storageBase, std::string_view dataRoot,
                                       const std::function<std::string(std::string_view)>& unsafe) {
  std::vector<std::string> candidates = appDataLocations;
  candidates.emplace_back(storageBase);
  candidates.push_back(JoinPath(dataRoot, "containers"));
  candidates.push_back(JoinPath(dataRoot, "volumes"));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& c : candidates) {
    std::string clean = CleanPath(c);
    // Checks run on the cleaned text, so "/tank/apps/" and "/tank/apps" count as one, kept at the
    // first spelling's position.
    if (!IsAbsPath(clean) || clean == "/" || seen.contains(clean)) continue;
    // A non-empty answer from unsafe is a reason against the folder.
    if (unsafe && !unsafe(clean).empty()) continue;
    seen.insert(clean);
    out.push_back(std::move(clean));
  }
  return out;
}

std::vector<std::string> OtherStacksBinds(const stack::Manager& store, std::string_view name,
                                          const DirectorVolumes& director) {
  std::vector<std::string> out;
  auto listed = store.List();
  // A failed listing yields no binds rather than an error; a stack that fails to load is likewise
  // skipped below.
  if (!listed) return out;
  for (const stack::Stack& entry : *listed) {
    if (entry.name == name) continue;
    auto st = store.Get(entry.name);
    if (!st) continue;
    for (const compose::Mount& m : StackMounts(*st, director)) {
      if (m.Kind == "bind" && m.Source.starts_with("/")) out.push_back(CleanPath(m.Source));
    }
  }
  return out;
}

}  // namespace quorl::cleanup
