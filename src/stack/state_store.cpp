// The state operations of stack::Manager: reading state.json and the
// serialised read-modify-write of it under the state lock of a name.
#include <fmt/format.h>

#include "base/file.h"
#include "stack/manager.h"
#include "stack/stack_files.h"
#include "stack/utf8.h"

namespace quorl::stack {
namespace {

// Outcome of one read of state.json. ReadState sets state and bytes together, and only after a
// decode succeeds, so both are set or neither is. UpdateState compares bytes with the re-encoded
// record so that it can skip writes that change nothing.
struct RawState {
  std::optional<State> state;
  std::optional<std::string> bytes;  // the file as read, when there was one
};

}  // namespace

// A missing stack directory reads as no record, like a missing file.
static Result<RawState> ReadState(const std::string& stacksDir, const std::string& dirPath,
                                  std::string_view name, const DirFd* dir) {
  // raw starts empty, so each not-found return below means "no record, no bytes".
  RawState raw;
  // Declared outside the branch so that a directory this call opens itself stays open while dir
  // points into it. A dir passed in by the caller is used as given.
  Result<DirFd> opened = DirFd();
  if (dir == nullptr) {
    opened = OpenStackDir(stacksDir, name);
    if (!opened) {
      // Only kNotFound is taken as "no record"; any other open error goes back to the caller.
      if (opened.error().kind() == ErrorKind::kNotFound) return raw;
      return Fail(opened.error());
    }
    dir = &*opened;
  }
  // The file is read through the open directory handle, so the read stays inside the directory
  // that was opened above.
  auto bytes = ReadStackFile(dir->get(), dirPath, "state.json");
  if (!bytes) {
    if (bytes.error().kind() == ErrorKind::kNotFound) return raw;
    return Fail(bytes.error());
  }
  auto st = DecodeState(*bytes);
  // A file that exists but does not decode is an error, not an absent record. Its message starts
  // "parse state.json for <name>: ", a prefix the tests match.
  if (!st) return WrapFail(fmt::format("parse state.json for {}", name), st.error());
  raw.state = std::move(*st);
  raw.bytes = std::move(*bytes);
  return raw;
}

Result<std::optional<State>> Manager::LoadState(std::string_view name) const {
  // The name becomes a path: a crafted one must not reach outside the stacks
  // directory.
  if (!ValidName(name)) return Fail(ErrInvalidName());
  QUORL_ASSIGN_OR_RETURN(RawState raw, ReadState(stacks_dir_, StackDir(name), name, nullptr));
  return std::move(raw.state);
}

// Reads through a directory the caller already opened. It does no name check of its own and takes
// no state lock.
Result<std::optional<State>> Manager::loadStateIn(const DirFd& dir, std::string_view name) const {
  QUORL_ASSIGN_OR_RETURN(RawState raw, ReadState(stacks_dir_, StackDir(name), name, &dir));
  return std::move(raw.state);
}

// Writes without taking the state lock; SaveState is the locked entry point. schema_version is set
// on the caller's State itself. A missing stack directory makes the open fail and is not created.
Status Manager::writeState(std::string_view name, State& state) {
  if (!ValidName(name)) return Fail(ErrInvalidName());
  state.schema_version = 1;
  QUORL_ASSIGN_OR_RETURN(DirFd dir, OpenStackDir(stacks_dir_, name));
  return WriteStackFile(dir.get(), StackDir(name), "state.json", EncodeState(state), 0600);
}

Status Manager::SaveState(std::string_view name, State& state) {
  if (!ValidName(name)) return Fail(ErrInvalidName());
  // The per-name lock orders this write against UpdateState calls on the same name, so neither
  // overwrites a record half-way through the other.
  std::lock_guard lock(stateLock(name));
  return writeState(name, state);
}

// Read-modify-write under the per-name lock. fn receives the current record, or nullopt when there
// is none, and returns the record to store. Returning nullopt stores nothing.
Status Manager::UpdateState(std::string_view name, const StateFn& fn) {
  if (!ValidName(name)) return Fail(ErrInvalidName());
  std::lock_guard lock(stateLock(name));
  // Opened once and used for both the read and the write, so both reach the same directory.
  auto dir = OpenStackDir(stacks_dir_, name);
  if (!dir) {
    // No stack directory reads as no record; a record to write has nowhere
    // to go.
    if (dir.error().kind() != ErrorKind::kNotFound || fn(std::nullopt)) return Fail(dir.error());
    return Ok();
  }
  // A read or decode error returns before fn runs and leaves the file as it was.
  QUORL_ASSIGN_OR_RETURN(RawState raw, ReadState(stacks_dir_, StackDir(name), name, &*dir));
  std::optional<State> next = fn(std::move(raw.state));
  if (!next) return Ok();
  // Set before encoding, so a record read as version 0 encodes as 1 and the byte comparison below
  // sees the upgrade.
  next->schema_version = 1;
  std::string bytes = EncodeState(*next);
  // A change that changes nothing leaves the file (and its time) alone.
  if (raw.bytes && *raw.bytes == bytes) return Ok();
  return WriteStackFile(dir->get(), StackDir(name), "state.json", bytes, 0600);
}

// installed_at is set only while it is empty. updated_at is set on every call, so the file changes
// whenever the stamp moves on.
Status Manager::SetDesiredState(std::string_view name, std::string_view desired) {
  return UpdateState(name, [&](std::optional<State> s) {
    if (!s) s.emplace();
    const std::string stamp = now();
    if (s->installed_at.empty()) s->installed_at = stamp;
    s->desired_state = std::string(desired);
    s->updated_at = stamp;
    return s;
  });
}

// Only a new record gets desired_state "stopped"; an existing record keeps its desired state.
Status Manager::EnsureState(std::string_view name) {
  return UpdateState(name, [&](std::optional<State> s) {
    if (!s) {
      s.emplace();
      s->desired_state = "stopped";
    }
    const std::string stamp = now();
    if (s->installed_at.empty()) s->installed_at = stamp;
    s->updated_at = stamp;
    return s;
  });
}

// group is stored exactly as given, with no trimming, unlike SetDisplayName.
Status Manager::SetGroup(std::string_view name, std::string_view group) {
  return UpdateState(name, [&](std::optional<State> s) {
    const std::string stamp = now();
    if (!s) {
      s.emplace();
      s->installed_at = stamp;
    }
    s->group = std::string(group);
    s->updated_at = stamp;
    return s;
  });
}

// Trims Unicode white space and sets no timestamps, so on a new record installed_at and updated_at
// stay empty.
Status Manager::SetDisplayName(std::string_view name, std::string_view display_name) {
  return UpdateState(name, [&](std::optional<State> s) {
    if (!s) s.emplace();
    s->display_name = std::string(TrimSpaceUnicode(display_name));
    return s;
  });
}

// No timestamps are set, so setting the engine a record already has encodes to the same bytes and
// leaves the file alone.
Status Manager::SetEngine(std::string_view name, std::string_view engine) {
  return UpdateState(name, [&](std::optional<State> s) {
    if (!s) s.emplace();
    s->engine = std::string(engine);
    return s;
  });
}

// Replaces the whole service_policy map. An empty map is left out of the written file.
Status Manager::SetUpdatePolicy(std::string_view name, std::string_view policy,
                                const std::map<std::string, std::string>& service_policy) {
  return UpdateState(name, [&](std::optional<State> s) {
    if (!s) s.emplace();
    s->update_policy = std::string(policy);
    s->service_policy = service_policy;
    return s;
  });
}

// Visits the stacks from List whose record is missing or has an empty engine, and appends each
// migrated name in List's order. The first failure returns, prefixed with the stack name; names
// appended before it remain in migrated.
Status Manager::MigrateEngine(std::string_view engine, std::vector<std::string>& migrated) {
  QUORL_ASSIGN_OR_RETURN(std::vector<Stack> stacks, List());
  for (const Stack& s : stacks) {
    if (s.state && !s.state->engine.empty()) continue;
    auto st = UpdateState(s.name, [&](std::optional<State> cur) {
      if (!cur) cur.emplace();
      // Checked again under the lock: List's view may be stale, and an engine set in the meantime
      // is kept.
      if (cur->engine.empty()) cur->engine = std::string(engine);
      return cur;
    });
    if (!st) return WrapFail(s.name, st.error());
    migrated.push_back(s.name);
  }
  return Ok();
}

}  // namespace quorl::stack
