// How the stack store touches a stack's own files: always through a
// descriptor of the stack directory, never following a symbolic link (neither
// the directory nor a file in it), reading regular files only and never more
// than kMaxStackFile bytes, so that a link to a secret, a FIFO or a device
// placed in a stack directory is refused instead of served, waited on or read
// without end. Internal to src/stack; any thread may call these.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorl::stack {

// The most a stack file may hold.
inline constexpr std::uint64_t kMaxStackFile = 4 << 20;

// An open directory descriptor, closed on destruction.
class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(int fd) : fd_(fd) {}
  ~DirFd();
  DirFd(DirFd&& o) noexcept;
  DirFd& operator=(DirFd&& o) noexcept;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens the directory of a stack under the stacks directory. A stack
// directory that is a symbolic link (or not a directory) fails kInvalid with
// "<path> is a symbolic link, not a stack directory"; a missing one kNotFound.
Result<DirFd> OpenStackDir(const std::string& stacksDir, std::string_view name);

// Reads file of the open stack directory dir (dirPath only names it in
// errors). Missing: kNotFound. A link, FIFO, device or folder: kInvalid,
// "<path> is not a regular file". Larger than kMaxStackFile: kTooLarge,
// "<path> is larger than 4 MiB, the most a stack file may hold".
Result<std::string> ReadStackFile(int dir, const std::string& dirPath, std::string_view file);

// Writes file in dir atomically with mode: a new temporary file beside it
// (".<file>.tmp-" and a random part), fsync, rename over the target, fsync
// the directory. On failure the old file is intact and no temporary file is
// left behind.
Status WriteStackFile(int dir, const std::string& dirPath, std::string_view file,
                      std::string_view data, mode_t mode);

// True when name is a temporary file of an atomic write (of this store or of
// WriteFileAtomic).
bool IsTemporaryName(std::string_view name);

}  // namespace quorl::stack
