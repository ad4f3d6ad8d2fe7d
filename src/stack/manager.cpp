#include "stack/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
#include "stack/stack_files.h"
#include "stack/utf8.h"

namespace quorl::stack {
namespace {

constexpr std::string_view kInvalidNameMsg = "invalid stack name";
constexpr std::string_view kDeletingMsg = "stack is being deleted";
constexpr std::string_view kExistsSuffix = " already exists";
constexpr std::string_view kExistsPrefix = "a stack named ";

// True when e or an error it wraps has this kind and message.
bool HasInChain(const Error& e, ErrorKind kind, std::string_view message) {
  for (const Error* cur = &e; cur != nullptr; cur = cur->cause()) {
    if (cur->message() == message && cur->kind() == kind) return true;
  }
  return false;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The text with every trailing "\n" replaced by exactly one.
std::string OneFinalNewline(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out(text);
  out.push_back('\n');
  return out;
}

// A document that may be absent: "" when it is missing or cannot be read,
// but a file that is refused (not a regular file, over the size cap) is an
// error, so that a save never mistakes it for an empty document and removes it.
Result<std::string> ReadOptional(const DirFd& dir, const std::string& dirPath,
                                 std::string_view file) {
  auto r = ReadStackFile(dir.get(), dirPath, file);
  if (r) return r;
  if (r.error().kind() == ErrorKind::kInvalid || r.error().kind() == ErrorKind::kTooLarge) {
    return Fail(r.error());
  }
  return std::string();
}

Error StackExists(std::string_view existing) {
  return Error(fmt::format("{}{}{}", kExistsPrefix, existing, kExistsSuffix), ErrorKind::kConflict);
}

}  // namespace

Error ErrInvalidName() { return Error(std::string(kInvalidNameMsg), ErrorKind::kInvalid); }
Error ErrStackDeleting() { return Error(std::string(kDeletingMsg), ErrorKind::kConflict); }
bool IsInvalidName(const Error& e) { return HasInChain(e, ErrorKind::kInvalid, kInvalidNameMsg); }
bool IsStackDeleting(const Error& e) { return HasInChain(e, ErrorKind::kConflict, kDeletingMsg); }
bool IsStackExists(const Error& e) {
  for (const Error* cur = &e; cur != nullptr; cur = cur->cause()) {
    const std::string& m = cur->message();
    if (cur->kind() == ErrorKind::kConflict && m.starts_with(kExistsPrefix) &&
        m.ends_with(kExistsSuffix)) {
      return true;
    }
  }
  return false;
}

namespace {

bool IsIconName(std::string_view n) {
  // A temporary file of an atomic write in progress is not an icon yet.
  return n.starts_with("icon.") && !IsTemporaryName(n);
}

// Whether an entry of the open directory d is a regular file (links are not).
bool IsRegularEntry(DIR* d, const dirent* e) {
  if (e->d_type == DT_REG) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st;
  return ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// What List needs of one stack directory, from a single read of it.
struct DirScan {
  DirFd dir;
  bool linked = false;    // the entry is a symbolic link: never a stack
  bool is_stack = false;  // holds compose.yaml or appjail-director.yml
  bool has_state = false;
  std::string icon;
};

DirScan ScanStackDir(int stacks_fd, const char* name) {
  DirScan scan;
  int fd = ::openat(stacks_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    struct stat st;
    scan.linked = (errno == ELOOP || errno == ENOTDIR) &&
                  ::fstatat(stacks_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    return scan;
  }
  int scan_fd = ::dup(fd);
  scan.dir = DirFd(fd);
  DIR* d = scan_fd < 0 ? nullptr : ::fdopendir(scan_fd);
  if (d == nullptr) {
    if (scan_fd >= 0) ::close(scan_fd);
    return scan;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "compose.yaml" || n == "appjail-director.yml") {
      // A dangling link does not count, as a stat of the path would not.
      // (Get refuses a document that is not a regular file, with its name.)
      struct stat st;
      if (e->d_type != DT_LNK || ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0) {
        scan.is_stack = true;
      }
    } else if (n == "state.json") {
      scan.has_state = true;
    } else if (IsIconName(n) && (scan.icon.empty() || n < scan.icon) && IsRegularEntry(d, e)) {
      scan.icon = n;
    }
  }
  ::closedir(d);
  return scan;
}

}  // namespace

std::string IconFile(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return "";
  std::string best;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (IsIconName(n) && (best.empty() || n < best) && IsRegularEntry(d, e)) best = n;
  }
  ::closedir(d);
  return best;
}

// ---- Manager ----

Manager::~Manager() = default;

std::string Manager::StackDir(std::string_view name) const {
  std::string dir = stacks_dir_;
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  dir.append(name);
  return dir;
}

std::string Manager::now() const { return FormatStamp(clock_.Now()); }

std::mutex& Manager::fileLock(std::string_view name) {
  std::lock_guard lock(locks_mu_);
  auto& m = file_locks_[Lower(name)];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

std::mutex& Manager::stateLock(std::string_view name) {
  std::lock_guard lock(locks_mu_);
  auto& m = state_locks_[Lower(name)];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

Result<std::vector<Stack>> Manager::List() const {
  std::vector<Stack> out;
  // One read of each stack directory tells whether it is a stack, whether it
  // has a record and which icon it has; only state.json is opened.
  int stacks_fd = ::open(stacks_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (stacks_fd < 0) {
    if (errno == ENOENT) return out;
    return Fail(ErrnoError("read stacks directory " + stacks_dir_));
  }
  DIR* d = ::fdopendir(stacks_fd);
  if (d == nullptr) {
    Error e = ErrnoError("read stacks directory " + stacks_dir_);
    ::close(stacks_fd);
    return Fail(std::move(e));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    // A name that fails the pattern cannot be addressed by any operation (and
    // would reach engines as a project name), so it is not a stack.
    if (n == "." || n == "..") continue;
    if (!ValidName(n)) {
      bool dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(st.st_mode);
      }
      if (dir) noteSkipped(std::string(n), NameRuleBroken(n));
      continue;
    }
    names.emplace_back(n);
  }
  if (errno != 0) {
    Error e = ErrnoError("read stacks directory " + stacks_dir_);
    ::closedir(d);
    return Fail(std::move(e));
  }
  std::sort(names.begin(), names.end());
  out.reserve(names.size());
  for (std::string& name : names) {
    DirScan scan = ScanStackDir(::dirfd(d), name.c_str());
    if (scan.linked) noteSkipped(name, "a symbolic link is not a stack directory");
    if (!scan.is_stack) continue;
    Stack s;
    if (scan.has_state) {
      if (auto st = loadStateIn(scan.dir, name); st && *st) s.state = std::move(**st);
    }
    s.display_name = s.state && !s.state->display_name.empty() ? s.state->display_name : name;
    s.icon = std::move(scan.icon);
    s.dir = StackDir(name);
    s.name = std::move(name);
    out.push_back(std::move(s));
  }
  ::closedir(d);
  return out;
}

void Manager::noteSkipped(const std::string& name, const std::string& why) const {
  {
    std::lock_guard lock(skipped_mu_);
    if (!skipped_logged_.insert(name).second) return;
  }
  Logf("stacks: skipping {}: {}", StackDir(name), why);
}

Result<Stack> Manager::Get(std::string_view name) const {
  if (!ValidName(name)) return Fail(ErrInvalidName());
  Stack s;
  s.name = std::string(name);
  s.dir = StackDir(name);
  auto composeFailed = [&](Error cause) {
    return Fail(Error::Wrap(fmt::format("failed to read compose.yaml for stack {}", name),
                            std::move(cause)));
  };
  auto dir = OpenStackDir(stacks_dir_, name);
  if (!dir) return composeFailed(dir.error());
  QUORL_ASSIGN_OR_RETURN(s.director, ReadOptional(*dir, s.dir, "appjail-director.yml"));
  QUORL_ASSIGN_OR_RETURN(s.makejail, ReadOptional(*dir, s.dir, "Makejail"));
  auto compose = ReadStackFile(dir->get(), s.dir, "compose.yaml");
  if (compose) {
    s.compose = std::move(*compose);
  } else if (s.director.empty() || compose.error().kind() == ErrorKind::kInvalid ||
             compose.error().kind() == ErrorKind::kTooLarge) {
    return composeFailed(compose.error());
  }
  QUORL_ASSIGN_OR_RETURN(s.env, ReadOptional(*dir, s.dir, ".env"));
  if (auto st = loadStateIn(*dir, name); st && *st) s.state = std::move(**st);
  s.display_name = s.state && !s.state->display_name.empty() ? s.state->display_name : s.name;
  s.icon = IconFile(s.dir);
  return s;
}

Status Manager::writeStack(Stack& stack) {
  const std::string dir = StackDir(stack.name);
  if (auto st = MakeDirs(dir, 0755); !st) {
    return WrapFail("failed to create stack directory", st.error());
  }
  auto opened = OpenStackDir(stacks_dir_, stack.name);
  if (!opened) return WrapFail("failed to create stack directory", opened.error());
  const int dfd = opened->get();
  if (!stack.compose.empty() || stack.director.empty()) {
    if (auto st = WriteStackFile(dfd, dir, "compose.yaml", stack.compose, 0644); !st) {
      return WrapFail("failed to write compose.yaml", st.error());
    }
  }
  if (stack.env.empty()) {
    ::unlinkat(dfd, ".env", 0);
  } else if (auto st = WriteStackFile(dfd, dir, ".env", stack.env, 0600); !st) {
    return WrapFail("failed to write .env", st.error());
  }
  if (!stack.director.empty()) {
    if (auto st = WriteStackFile(dfd, dir, "appjail-director.yml",
                                 OneFinalNewline(stack.director), 0644);
        !st) {
      return WrapFail("failed to write appjail-director.yml", st.error());
    }
  }
  if (!stack.makejail.empty()) {
    const std::string text = OneFinalNewline(stack.makejail);
    auto current = ReadStackFile(dfd, dir, "Makejail");
    if (!current || *current != text) {
      if (auto st = WriteStackFile(dfd, dir, "Makejail", text, 0644); !st) {
        return WrapFail("failed to write Makejail", st.error());
      }
    }
  }
  stack.dir = dir;
  return Ok();
}

Status Manager::Save(Stack& stack) {
  if (!ValidName(stack.name)) return Fail(ErrInvalidName());
  std::lock_guard file_lock(fileLock(stack.name));
  const std::string dir = StackDir(stack.name);
  {
    // Lock order: the file lock of the name, then create_mu_.
    std::lock_guard create_lock(create_mu_);
    if (auto st = MakeDirs(stacks_dir_, 0755); !st) {
      return WrapFail("failed to create stack directory", st.error());
    }
    // The engines lower-case project names, so two stacks whose names differ
    // only in case would share containers.
    const std::string key = Lower(stack.name);
    if (DIR* d = ::opendir(stacks_dir_.c_str())) {
      std::string twin;
      while (dirent* e = ::readdir(d)) {
        if (Lower(e->d_name) == key) {
          twin = e->d_name;
          break;
        }
      }
      ::closedir(d);
      if (!twin.empty()) return Fail(StackExists(twin));
    }
    // Exclusive: a directory that appeared since the name was chosen belongs
    // to someone else and is never written over.
    if (::mkdir(dir.c_str(), 0755) != 0) {
      if (errno == EEXIST) return Fail(StackExists(stack.name));
      return WrapFail("failed to create stack directory", ErrnoError("mkdir " + dir));
    }
  }
  return writeStack(stack);
}

Status Manager::Replace(Stack& stack, const std::function<Status(const Stack&)>& check) {
  if (!ValidName(stack.name)) return Fail(ErrInvalidName());
  std::lock_guard file_lock(fileLock(stack.name));
  const std::string dir = StackDir(stack.name);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Fail(ErrnoError("stat " + dir));
  QUORL_ASSIGN_OR_RETURN(std::optional<State> state, LoadState(stack.name));
  if (state && state->desired_state == "deleting") return Fail(ErrStackDeleting());
  if (check) {
    QUORL_ASSIGN_OR_RETURN(Stack current, Get(stack.name));
    QUORL_RETURN_IF_ERROR(check(current));
  }
  return writeStack(stack);
}

Result<Stack> Manager::Update(std::string_view name, const std::function<Status(Stack&)>& fn) {
  if (!ValidName(name)) return Fail(ErrInvalidName());
  std::lock_guard file_lock(fileLock(name));
  QUORL_ASSIGN_OR_RETURN(Stack s, Get(name));
  const std::string compose = s.compose, env = s.env, director = s.director, makejail = s.makejail;
  QUORL_RETURN_IF_ERROR(fn(s));
  // The loaded name is the one written, whatever fn did to the field.
  s.name = std::string(name);
  if (s.compose != compose || s.env != env || s.director != director || s.makejail != makejail) {
    QUORL_RETURN_IF_ERROR(writeStack(s));
  }
  return s;
}

Status Manager::Delete(std::string_view name) {
  if (!ValidName(name)) return Fail(ErrInvalidName());
  std::lock_guard file_lock(fileLock(name));
  const std::string dir = StackDir(name);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return Fail(ErrnoError("stat " + dir));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return Fail(ErrnoError("remove " + dir, ec.value()));
  return Ok();
}

}  // namespace quorl::stack
