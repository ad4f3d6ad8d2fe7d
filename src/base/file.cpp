/*
 * Wraps POSIX calls and turns their failures into Error values through ErrnoError. WriteFileAtomic
 * is the one multi-step path: it creates a unique temporary file beside the target, sets its mode,
 * writes, fsyncs, closes, renames and syncs the folder, and removes the temporary when any of
 * these steps fails. The other functions read files, make folders, test for existence and sweep up
 * old temporaries.
 */
#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace quorl {
namespace {

// "a/b" gives "a", "/x" gives "/", and a bare "x" gives ".", the folder that is synced after the
// rename.
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status WriteAllFd(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    // write may take only part of data, so the loop resumes after the bytes written and retries on
    // EINTR.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + what));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = DirOf(path);
  std::string tmpl = path + ".tmp-XXXXXX";
  // mkostemp rewrites the XXXXXX in place, so it needs a writable NUL-terminated buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("create temporary file for " + path));
  std::string tmp(name.data());
  auto fail = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // mkostemp creates the file with mode 0600, so the requested mode is set here.
  if (::fchmod(fd, mode) != 0) return fail(ErrnoError("chmod " + tmp));
  if (auto st = WriteAllFd(fd, data, tmp); !st) return fail(st.error());
  if (::fsync(fd) != 0) return fail(ErrnoError("fsync " + tmp));
  // The descriptor is released even when close fails, so only the unlink is done and the fail
  // lambda is not used.
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("close " + tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // The error is made before unlink so that errno still holds the rename failure.
    Error e = ErrnoError("rename " + tmp);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  }
  // Syncing the folder records the rename itself. Its outcome does not change the result.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = ErrnoError("read " + path);
      ::close(fd);
      return Fail(std::move(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  std::string cur;
  std::size_t pos = 0;
  // Each prefix up to a slash is made in turn: "/a/b" tries "" (skipped), then "/a", then "/a/b".
  // EEXIST is accepted for parts that are already there.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(ErrnoError("mkdir " + cur));
    }
  }
  struct stat st;
  // mkdir also reports EEXIST when a regular file holds the name, so this final stat checks that a
  // folder stands there.
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat " + path));
  if (!S_ISDIR(st.st_mode)) return Fail("mkdir " + path + ": not a directory", ErrorKind::kInvalid);
  return Ok();
}

bool PathExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

int RemoveStaleTemporaries(const std::string& dir, long olderThan) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  // On success the DIR owns fd, and closedir closes both.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return 0;
  }
  const std::time_t now = std::time(nullptr);
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n.find(".tmp-") == std::string_view::npos) continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // With olderThan 3600, a file changed 3600 s ago is kept, and one changed 3601 s ago is
    // removed.
    if (now - st.st_mtime <= olderThan) continue;  // a write may still be under way
    if (::unlinkat(fd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace quorl
