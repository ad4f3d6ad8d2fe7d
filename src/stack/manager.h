// stack::Manager: the stack store. One directory per stack under the stacks
// directory holds compose.yaml, .env, appjail-director.yml, Makejail,
// state.json and an icon; the store is the only code that reads and writes
// them. The daemon builds one Manager and shares it; any thread may call it.
// Writers of one name are serialised by the name's file lock (Save, Replace,
// Update, Delete) or its state lock (state writes); the store never holds both
// at once, and neither is re-entrant. Reads take no lock: every file is
// replaced by an atomic rename, so a reader sees a whole old or new file.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "stack/names.h"
#include "stack/stack.h"
#include "stack/state.h"

namespace quorl::stack {

class DirFd;

// The store's distinguished errors. Test for them with the Is... functions,
// which look through wrapping.
Error ErrInvalidName();    // "invalid stack name" (kInvalid)
Error ErrStackDeleting();  // "stack is being deleted" (kConflict)
bool IsInvalidName(const Error& e);
bool IsStackDeleting(const Error& e);
// Save of a new stack whose name (or a name differing only in letter case) is
// already taken on disk: kConflict, "a stack named <name> already exists".
bool IsStackExists(const Error& e);

// The file name of the first "icon.*" in dir in byte order, "" when none (a
// directory that cannot be read has none). Temporary files are not icons.
std::string IconFile(const std::string& dir);

// A stack name reserved by Manager::AllocateName. The name stays reserved until
// Release runs (any number of times, from any thread) or the object dies.
class NameReservation {
 public:
  NameReservation() = default;
  NameReservation(NameReservation&& other) noexcept;
  NameReservation& operator=(NameReservation&& other) noexcept;
  ~NameReservation() { Release(); }

  const std::string& name() const { return name_; }
  void Release();

 private:
  friend class Manager;
  struct Table;
  NameReservation(std::shared_ptr<Table> table, std::string name, std::string key);

  std::shared_ptr<Table> table_;
  std::string name_;
  std::string key_;
  std::atomic<bool> released_{false};
};

// Every operation taking a stack name first checks it with ValidName and fails
// with ErrInvalidName, touching nothing, when it does not match.
class Manager {
 public:
  // A store over stacks_dir (not created here). clock stamps installed_at and
  // updated_at; it must outlive the Manager.
  explicit Manager(std::string stacks_dir, Clock& clock = RealClock());
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  const std::string& StacksDir() const { return stacks_dir_; }
  // stacks directory joined with name (name not checked).
  std::string StackDir(std::string_view name) const;

  // ---- stacks ----

  // Every stack directory (one holding compose.yaml or appjail-director.yml) in
  // byte order of names, with name, dir, display_name, icon and state filled
  // and no document texts. A stack directory that is a symbolic link is
  // skipped (and logged once). A stack whose state.json cannot be read is listed
  // without one; a directory whose name fails ValidName is not a stack. A
  // missing stacks directory lists nothing; another failure to read it is
  // returned.
  Result<std::vector<Stack>> List() const;

  // The whole stack. Missing appjail-director.yml, Makejail and .env read as
  // "". Without compose.yaml and without director text: "failed to read
  // compose.yaml for stack <name>: <cause>" (kNotFound when it is missing).
  Result<Stack> Get(std::string_view name) const;

  // Creates a new stack: under the file lock makes its directory exclusively
  // (parents as needed) and writes its files; sets stack.dir. A directory of
  // that name, or of one differing only in letter case, fails IsStackExists
  // and nothing is written. Existing stacks are rewritten with Replace/Update.
  Status Save(Stack& stack);

  // The editor's save. Under the file lock: the directory must exist (the file
  // system error otherwise, kNotFound when missing); a record with
  // desired_state "deleting" fails ErrStackDeleting; check (when given) gets
  // the current stack and its error is returned unchanged; then the files are
  // written. Sets stack.dir.
  Status Replace(Stack& stack, const std::function<Status(const Stack&)>& check = nullptr);

  // Under the file lock loads the stack, lets fn change it (an error of fn is
  // returned unchanged) and writes the files only when compose, env, director
  // or makejail changed. Changes to other fields are never written.
  Result<Stack> Update(std::string_view name, const std::function<Status(Stack&)>& fn);

  // Under the file lock removes the stack directory with everything in it. A
  // missing directory gives the file system error (kNotFound).
  Status Delete(std::string_view name);

  // ---- state records ----

  // The stack's state.json; nullopt when there is none. Any other read error is
  // returned unchanged; bad JSON gives "parse state.json for <name>: <cause>".
  Result<std::optional<State>> LoadState(std::string_view name) const;

  // Under the state lock writes the record (schema_version set to 1 on it).
  // The stack directory must exist.
  Status SaveState(std::string_view name, State& state);

  // Gets the current record (nullopt when none) and returns the record to
  // write, or nullopt to write nothing.
  using StateFn = std::function<std::optional<State>(std::optional<State> current)>;
  // Under the state lock: loads the record (a load error is returned and fn not
  // called), calls fn and writes what it returns. A returned record equal to
  // the one on disk is not rewritten. fn must not write state of this name.
  Status UpdateState(std::string_view name, const StateFn& fn);

  // Setters, each one UpdateState. "now" is FormatStamp of the clock.
  // desired_state = desired; installed_at = now when empty; stamps updated_at.
  Status SetDesiredState(std::string_view name, std::string_view desired);
  // A new record gets desired_state "stopped"; installed_at = now when empty;
  // stamps updated_at.
  Status EnsureState(std::string_view name);
  // group as given (callers trim); installed_at = now on a new record; stamps
  // updated_at.
  Status SetGroup(std::string_view name, std::string_view group);
  // display_name = trimmed text; no stamp.
  Status SetDisplayName(std::string_view name, std::string_view display_name);
  // engine = engine; no stamp.
  Status SetEngine(std::string_view name, std::string_view engine);
  // update_policy and service_policy (an empty map removes it); no stamp.
  Status SetUpdatePolicy(std::string_view name, std::string_view policy,
                         const std::map<std::string, std::string>& service_policy);

  // Records engine on every listed stack whose record is missing or has no
  // engine, in list order, appending each done name to migrated. The first
  // failure stops it: "<name>: <cause>".
  Status MigrateEngine(std::string_view engine, std::vector<std::string>& migrated);

  // ---- names and order ----

  // Reserves a free name made from text (Slug, else fallback, else "stack"):
  // the first of base, base-2, base-3, ... that no entry of the stacks
  // directory uses and no reservation holds, both compared ignoring letter
  // case. Never fails.
  NameReservation AllocateName(std::string_view text, std::string_view fallback);

  // True while a reservation holds name (compared ignoring letter case).
  bool IsReserved(std::string_view name) const;

  // Reserves exactly name for a stack about to be created: nullopt when a
  // reservation holds it or an entry of the stacks directory has it (both
  // compared ignoring letter case). The name must pass ValidName.
  std::optional<NameReservation> ReserveName(std::string_view name);

  // The name AllocateName would give now, without reserving it.
  std::string NextName(std::string_view text, std::string_view fallback) const;

  // For each item, with position i from 1: a stack that has a record gets
  // order = i, group = trimmed item group and a fresh updated_at; a stack
  // without one is left without. The first error stops and is returned.
  Status Reorder(const std::vector<OrderItem>& items);

 private:
  std::mutex& fileLock(std::string_view name);
  std::mutex& stateLock(std::string_view name);
  Status writeStack(Stack& stack);
  Status writeState(std::string_view name, State& state);
  // LoadState through an open stack directory.
  Result<std::optional<State>> loadStateIn(const DirFd& dir, std::string_view name) const;
  // Logs, once per name, that a folder of the stacks directory is skipped
  // and why (a link, or a name that is not a stack name).
  void noteSkipped(const std::string& name, const std::string& why) const;
  std::string baseName(std::string_view text, std::string_view fallback) const;
  std::set<std::string> takenOnDisk() const;
  // Reserves name (key: its lower case) unless disk, a listing of the stacks
  // directory, or the directory itself has it or a reservation holds it.
  bool tryReserve(const std::string& name, const std::string& key,
                  const std::set<std::string>& disk);
  std::string now() const;

  const std::string stacks_dir_;
  Clock& clock_;

  // Guards file_locks_ and state_locks_ (the maps, not the mutexes in them).
  // Entries are made on first use and never removed, keyed by the lower-case
  // name so that names differing in case share their locks.
  std::mutex locks_mu_;
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> file_locks_;
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> state_locks_;

  // Serialises the existence check and directory creation of new stacks, so
  // that two names differing only in case cannot both be created. Taken inside
  // a file lock, never the other way round.
  std::mutex create_mu_;

  std::shared_ptr<NameReservation::Table> reserved_;

  // Names of skipped folders already logged.
  mutable std::mutex skipped_mu_;
  mutable std::set<std::string> skipped_logged_;
};

}  // namespace quorl::stack
