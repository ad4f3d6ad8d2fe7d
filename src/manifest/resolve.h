// Variable resolution: the final, validated value of every variable of a
// manifest (Manifest::Resolve) and the data folders its dataset variables
// ask for. Plain values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "manifest/manifest.h"

namespace quorl::manifest {

// One folder to create for an app, with its owner and mode.
struct ProvisionDir {
  std::string Path;  // absolute and clean
  std::int64_t Uid = 0;
  std::int64_t Gid = 0;
  std::uint32_t Mode = 0;
  bool operator==(const ProvisionDir&) const = default;
};

// What Manifest::Resolve gives: every variable's final value (the empty text
// for those left empty), the folders to create in variable order and the
// names of the optional variables left empty, in variable order.
struct Resolved {
  std::map<std::string, std::string> Env;
  std::vector<ProvisionDir> Dirs;
  std::vector<std::string> EmptyOptional;
};

}  // namespace quorl::manifest
