// Volumes and bind mounts of compose services, short syntax only
// ("source:dest[:options]"): readers that list what a document mounts and the
// edits that attach, remove and expand mounts. Long-syntax entries are never
// read or touched. Plain functions; any thread may call them.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "compose/env.h"

namespace quorl::compose {

// One mount as the HTTP API shows it.
struct Mount {
  std::string Source;  // bind: variables expanded; volume: the name as written
  std::string Dest;
  bool ReadOnly = false;
  std::vector<std::string> Options;  // omitted from JSON when empty
  std::string Kind;                  // "volume" or "bind"
  std::string Service;
  bool operator==(const Mount&) const = default;
};
void to_json(nlohmann::json& j, const Mount& m);

// A host folder mounted into a service (variables expanded).
struct BindMount {
  std::string Source;
  std::string Dest;
  std::string Options;  // every field after the second, joined by ":"
  bool operator==(const BindMount&) const = default;
};

// A host folder chosen for a folder variable, mounted at <mount point>/<Sub>.
struct FolderMount {
  std::string Host;
  std::string Sub;
};

// Keys of the top-level `volumes` mapping; empty when there are none.
std::vector<std::string> NamedVolumes(std::string_view compose);

// Mounts the named volume at dest in the service (empty name: the first) and
// declares it at the top level as external, under its own name, when it is
// not declared yet.
// Refuses names that are not volume names and options that would corrupt the
// entry; fails when the service already mounts that volume.
Result<std::string> AttachVolume(std::string_view compose, std::string_view service,
                                 std::string_view volume, std::string_view dest,
                                 const std::vector<std::string>& options);

// Mounts the absolute host path at dest in the service (empty: the first).
// Refuses paths holding ":" and fails when something is mounted at dest.
Result<std::string> AttachBindMount(std::string_view compose, std::string_view service,
                                    std::string_view hostPath, std::string_view dest,
                                    const std::vector<std::string>& options);

// Removes every short entry of the service mounted at dest; nothing mounted
// there is no error.
Result<std::string> RemoveMount(std::string_view compose, std::string_view service,
                                std::string_view dest);

// Replaces each entry that holds ${variable} by one entry per folder mount,
// at <dest>/<Sub>; readOnly makes them read-only. Subs must be plain folder
// names and hosts may not hold ":".
Result<std::string> ExpandFolderMountsNamed(std::string_view compose, std::string_view variable,
                                            const std::vector<FolderMount>& folders, bool readOnly);

// Destination of the first short entry holding ${variable}; "" when none.
std::string MountTargetOf(std::string_view compose, std::string_view variable);

// Every short mount of every service, in document order. Never fails.
std::vector<Mount> Mounts(std::string_view compose, const Env& env);
// Every short bind mount with an absolute source after expansion.
std::vector<BindMount> BindMounts(std::string_view compose, const Env& env);

// The path's last element as a folder name: lower case ASCII letters, digits,
// "-" and "_"; every other character becomes "-".
std::string SubfolderName(std::string_view path);

}  // namespace quorl::compose
