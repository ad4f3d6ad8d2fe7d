/*
 * Gives the stack store descriptor-relative access to a stack's files. OpenStackDir opens the
 * stack directory without following a link and returns an owning DirFd, whose get() is then the
 * dir argument of ReadStackFile and WriteStackFile. Once that directory is open, path strings only
 * build error texts; every file is reached through openat, renameat or unlinkat on the descriptor.
 * Reads accept regular files only and stop at kMaxStackFile. Writes fill a randomly named
 * temporary file and rename it over the target.
 */
#include "stack/stack_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

namespace quorl::stack {
namespace {

std::string Join(const std::string& dir, std::string_view file) {
  std::string p = dir;
  // A separator is added only when one is missing, so "stacks" and "stacks/" both give
  // "stacks/web"; an empty dir gives the bare file name.
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(file);
  return p;
}

Error NotRegular(const std::string& path) {
  return Error(fmt::format("{} is not a regular file", path), ErrorKind::kInvalid);
}

std::string RandomPart() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Each thread has its own generator, seeded once, so concurrent writers share no generator
  // state.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string s(10, 'a');
  // sizeof kChars counts the terminating NUL, hence the minus one: indices run 0 to 35, over
  // letters and digits only.
  for (char& c : s) c = kChars[gen() % (sizeof kChars - 1)];
  return s;
}

}  // namespace

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}
DirFd::DirFd(DirFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
DirFd& DirFd::operator=(DirFd&& o) noexcept {
  // Without this check a self-move would close the descriptor and then keep the closed number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Result<DirFd> OpenStackDir(const std::string& stacksDir, std::string_view name) {
  const std::string path = Join(stacksDir, name);
  // The stacks directory itself is the operator's choice and may be a link;
  // what lies in it is not followed.
  int parent = ::open(stacksDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return Fail(ErrnoError("open " + path));
  int fd = ::openat(parent, std::string(name).c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // errno is saved here because the fstatat and close calls below may overwrite it.
  int err = errno;
  // ELOOP or ENOTDIR means the name exists but is a link or not a directory. fstatat without
  // following the link tells which of the two messages applies.
  if (fd < 0 && (err == ELOOP || err == ENOTDIR)) {
    struct stat st;
    bool link = ::fstatat(parent, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode);
    ::close(parent);
    if (link) {
      return Failf(ErrorKind::kInvalid, "{} is a symbolic link, not a stack directory", path);
    }
    return Failf(ErrorKind::kInvalid, "{} is not a directory", path);
  }
  ::close(parent);
  // Other failures, such as ENOENT for a missing stack, are reported with the saved err.
  if (fd < 0) return Fail(ErrnoError("open " + path, err));
  return DirFd(fd);
}

Result<std::string> ReadStackFile(int dir, const std::string& dirPath, std::string_view file) {
  const std::string path = Join(dirPath, file);
  // Non-blocking, so a FIFO opens at once (and is then refused) instead of
  // waiting for a writer.
  int fd = ::openat(dir, std::string(file).c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // O_NOFOLLOW makes a link fail with ELOOP, which is reported as "not a regular file", the same
    // as a FIFO or device caught below.
    if (errno == ELOOP) return Fail(NotRegular(path));
    return Fail(ErrnoError("open " + path));
  }
  // Closes fd on every return path below, including the size and read errors.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat " + path));
  // The type is checked on the open descriptor, so what is read is the same file that was checked.
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path));
  auto tooLarge = [&] {
    return Failf(ErrorKind::kTooLarge, "{} is larger than {} MiB, the most a stack file may hold",
                 path, kMaxStackFile >> 20);
  };
  // With the cap at 4 MiB, a file of 4194305 bytes fails here before any read. The message shifts
  // by 20 bits to print "4".
  if (static_cast<std::uint64_t>(st.st_size) > kMaxStackFile) return tooLarge();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried, not treated as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("read " + path));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // A file that grows while it is read stops at the cap all the same.
    if (out.size() > kMaxStackFile) return tooLarge();
  }
  return out;
}

Status WriteStackFile(int dir, const std::string& dirPath, std::string_view file,
                      std::string_view data, mode_t mode) {
  const std::string path = Join(dirPath, file);
  std::string tmp;
  int fd = -1;
  // Up to 16 names are tried, and only EEXIST (a name already taken) leads to another try. O_EXCL
  // with O_NOFOLLOW never opens a file or link already standing at that name.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = fmt::format(".{}.tmp-{}", file, RandomPart());
    // The file is created 0600 and set to the requested mode only after its data is synced.
    fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(ErrnoError("create temporary file for " + path));
  // This is used only while fd is open. It closes fd and removes the temporary file, so the target
  // is never touched by a failed write.
  auto fail = [&](Error e) -> Status {
    ::close(fd);
    ::unlinkat(dir, tmp.c_str(), 0);
    return Fail(std::move(e));
  };
  // write may accept fewer bytes than asked, so the loop moves past each partial write until all
  // data is written.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ErrnoError("write " + Join(dirPath, tmp)));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data is synced before the rename, so the target name never points at data that has not
  // reached the disk.
  if (::fsync(fd) != 0) return fail(ErrnoError("fsync " + Join(dirPath, tmp)));
  if (::fchmod(fd, mode) != 0) return fail(ErrnoError("chmod " + Join(dirPath, tmp)));
  // After close has been called, fd must not be closed again, so the temporary file is removed
  // directly instead of through fail.
  if (::close(fd) != 0) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return Fail(ErrnoError("close " + Join(dirPath, tmp)));
  }
  // renameat replaces the directory entry, including a link standing at the target name, instead
  // of writing through it.
  if (::renameat(dir, tmp.c_str(), dir, std::string(file).c_str()) != 0) {
    Error e = ErrnoError("rename " + Join(dirPath, tmp));
    ::unlinkat(dir, tmp.c_str(), 0);
    return Fail(std::move(e));
  }
  ::fsync(dir);
  return Ok();
}

bool IsTemporaryName(std::string_view name) {
  // Matches ".tmp-" anywhere in the name, so any file containing it counts, whoever created it.
  return name.find(".tmp-") != std::string_view::npos;
}

}  // namespace quorl::stack
