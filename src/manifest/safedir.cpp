/*
 * Creates an app's folder path safely. MkdirOwned first walks the cleaned absolute path from "/"
 * with lstat to find the deepest existing folder. It follows a link only when the folder holding
 * it passes trustedDir, and refuses anything else that is not a folder. It then opens that folder
 * and makes each missing level with mkdirat and fchownat, relative to a parent reopened through
 * openBeneath each time, so a link swapped in between levels cannot lead outside it. Provision
 * runs MkdirOwned for each ProvisionDir in turn. Fd closes the descriptors on every return.
 */
#include "manifest/safedir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include "base/text.h"

namespace quorl::manifest {
namespace {

// Closes a descriptor on every path out.
class Fd {
 public:
  // Takes ownership of fd; a negative value means there is nothing to close.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Avoids a double slash at the root: child("/", "a") is "/a" and child("/a", "b") is "/a/b".
std::string child(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

// Opens the folder at rel below root without leaving root, whatever links
// the path holds (an absolute link, or one that climbs above root, fails).
int openBeneath(int root, const std::string& rel) {
  int fd;
#if defined(__linux__)
  // O_PATH is enough because the descriptor serves only as the directory argument of mkdirat and
  // fchownat. Both tries are retried on EINTR.
  struct open_how how = {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof(how)));
  } while (fd < 0 && errno == EINTR);
#else
  do {
    // On platforms without openat2, O_RESOLVE_BENEATH asks openat for the same confinement to
    // root.
    fd = ::openat(root, rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_RESOLVE_BENEATH);
  } while (fd < 0 && errno == EINTR);
#endif
  return fd;
}

}  // namespace

// stat follows links, so a link to a root-owned folder is judged by its target. A failed stat
// counts as untrusted.
bool trustedDir(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Status MkdirOwned(std::string_view path, std::int64_t uid, std::int64_t gid, std::uint32_t mode) {
  return MkdirOwned(path, uid, gid, mode, nullptr);
}

Status MkdirOwned(std::string_view path, std::int64_t uid, std::int64_t gid, std::uint32_t mode,
                  const LevelHook& afterLevel) {
  std::string given(path);
  // The ".." check runs on the text as given, before CleanPath, so a ".." is refused and cannot be
  // cleaned away.
  if (!IsAbsPath(given)) return Fail(given + " is not an absolute path", ErrorKind::kInvalid);
  for (const auto& e : Split(given, "/")) {
    if (e == "..") return Fail(given + " climbs out with ..", ErrorKind::kInvalid);
  }
  std::string clean = CleanPath(given);

  std::string current = "/";
  std::vector<std::string> missing;  // the elements to make, below the deepest existing folder
  // substr(1) drops the leading "/"; the empty elements that doubled slashes leave are skipped.
  for (const auto& e : Split(clean.substr(1), "/")) {
    if (e.empty()) continue;
    std::string next = child(current, e);
    struct stat st;
    // lstat sees a link itself rather than its target. After a missing level the walk goes on by
    // name alone, recording each deeper element as missing.
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail(ErrnoError("lstat " + next));
      missing.push_back(e);
      current = next;
      continue;
    }
    // Once a level is missing every deeper one must be too; finding one that exists means the tree
    // changed between two lstat calls.
    if (!missing.empty()) return Fail(clean + " changed while being made", ErrorKind::kConflict);
    if (S_ISLNK(st.st_mode)) {
      // A link is followed only in a folder that only root may change, since anyone else who can
      // write there could retarget it.
      if (!trustedDir(current)) {
        return Fail(clean + " goes through the symlink " + next +
                        ", in a folder that is not root's: create it by hand",
                    ErrorKind::kPermission);
      }
      char buf[PATH_MAX];
      // realpath resolves the whole chain of links; any failure here is reported as a dangling
      // link.
      if (::realpath(next.c_str(), buf) == nullptr) {
        return Fail(clean + " goes through the dangling symlink " + next, ErrorKind::kNotFound);
      }
      // A link to a file would otherwise count as the folder asked for.
      struct stat target;
      if (::stat(buf, &target) != 0 || !S_ISDIR(target.st_mode)) {
        return Fail(next + " is not a folder", ErrorKind::kInvalid);
      }
      // Later levels, and the folder opened below, are based on the link's real target; for
      // "/t/link/new" with link pointing to /t/real, the top becomes /t/real.
      current = buf;
    } else if (S_ISDIR(st.st_mode)) {
      current = next;
    } else {
      return Fail(next + " is not a folder", ErrorKind::kInvalid);
    }
  }
  // Everything exists, so nothing is made and no owner or mode is applied.
  if (missing.empty()) return Ok();

  std::string top = current;
  // current has every missing name appended; dropping one level per missing name gives the deepest
  // existing folder, e.g. "/t/a/b/c" with {b, c} missing gives "/t/a".
  for (std::size_t i = 0; i < missing.size(); ++i) top = DirName(top);
  Fd root(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return Fail(ErrnoError("open root " + top));

  // parentRel holds the names made so far, relative to top. Reopening it beneath root at each
  // level means a folder replaced by a link that is absolute or climbs above top makes the open
  // fail.
  std::string parentRel = ".";
  std::string full = top;
  for (const auto& name : missing) {
    full = child(full, name);
    // Checked before any mkdirat, so a mode such as 01755 fails with EINVAL before any folder is
    // made.
    if ((mode & ~std::uint32_t{0777}) != 0) return Fail(ErrnoError("mkdir " + full, EINVAL));
    Fd parent(openBeneath(root.get(), parentRel));
    if (parent.get() < 0) return Fail(ErrnoError("mkdir " + full));
    // The mode passes through mkdirat, so the process umask applies; the owner is set separately
    // afterwards.
    if (::mkdirat(parent.get(), name.c_str(), static_cast<mode_t>(mode)) != 0) {
      return Fail(ErrnoError("mkdir " + full));
    }
    int rc;
    do {
      // AT_SYMLINK_NOFOLLOW makes a name swapped for a link change the link's owner, not its
      // target's.
      rc = ::fchownat(parent.get(), name.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid),
                      AT_SYMLINK_NOFOLLOW);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      Error inner = ErrnoError("lchown " + full);
      return Fail(Error::Wrap("chown " + full, std::move(inner)));
    }
    // After making "b" and then "c", parentRel goes from "." to "b" to "b/c".
    parentRel = parentRel == "." ? name : parentRel + "/" + name;
    // The hook runs after the owner is set and before the next level's parent is reopened.
    if (afterLevel) afterLevel(full);
  }
  return Ok();
}

Status Provision(const std::vector<ProvisionDir>& dirs) {
  // The macro returns the first failing Status, so later folders are not attempted.
  for (const auto& d : dirs) QUORL_RETURN_IF_ERROR(MkdirOwned(d.Path, d.Uid, d.Gid, d.Mode));
  return Ok();
}

}  // namespace quorl::manifest
