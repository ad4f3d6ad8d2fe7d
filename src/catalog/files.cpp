/*
 * Writes cache files through a staging file and a rename, so readers see either the old or the new
 * whole file. The module also lists folder names for prefix lookups. stageFile creates the ".tmp-"
 * file in the target's own folder, so the rename stays on one file system. commitFile moves it
 * into place, and writeAtomic chains the two without fsync. listNames sorts its result so that
 * firstWithPrefix can binary search it.
 */
#include "catalog/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/text.h"

namespace quorl::catalog::internal {

Result<std::string> stageFile(const std::string& folder, std::string_view bytes, bool sync) {
  std::string path = folder + "/.tmp-XXXXXX";
  // mkostemp replaces the X's in path's buffer; O_CLOEXEC keeps the descriptor out of child
  // processes.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("create temporary file in " + folder));
  auto fail = [&](std::string_view what) {
    // The error is built first, so it captures errno from the failing call before close and unlink
    // can change it.
    Error e = ErrnoError(fmt::format("{} {}", what, path));
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(std::move(e));
  };
  // Loops over short writes; EINTR retries without advancing off.
  for (std::size_t off = 0; off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<std::size_t>(n);
  }
  // mkostemp creates the file as 0600; this widens it to the 0644 the tests expect.
  if (::fchmod(fd, 0644) != 0) return fail("chmod");
  if (sync && ::fsync(fd) != 0) return fail("sync");
  // close can report a delayed write error, so the staged file is removed here too.
  if (::close(fd) != 0) {
    Error e = ErrnoError("close " + path);
    ::unlink(path.c_str());
    return Fail(std::move(e));
  }
  return path;
}

Status commitFile(const std::string& staged, const std::string& path) {
  if (::rename(staged.c_str(), path.c_str()) != 0) {
    Error e = ErrnoError(fmt::format("rename {} {}", staged, path));
    ::unlink(staged.c_str());
    return Fail(std::move(e));
  }
  return Ok();
}

Status writeAtomic(const std::string& path, std::string_view bytes) {
  QUORL_ASSIGN_OR_RETURN(std::string staged, stageFile(DirName(path), bytes, false));
  return commitFile(staged, path);
}

std::vector<std::string> listNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // A read error ends the loop silently, giving a partial or empty list.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string firstWithPrefix(const std::vector<std::string>& sorted, std::string_view prefix) {
  // Names beginning with the prefix sort at or right after it, so only the first name not less
  // than it needs checking. With prefix "one." and ["one.png","one.svg","two.png"], the result is
  // "one.png".
  auto it = std::lower_bound(sorted.begin(), sorted.end(), prefix,
                             [](const std::string& a, std::string_view b) { return a < b; });
  if (it != sorted.end() && it->starts_with(prefix)) return *it;
  return "";
}

}  // namespace quorl::catalog::internal
