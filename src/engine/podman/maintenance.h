// The podman engine's host clean-up: the disk-usage rows, the prune and the
// host paths its containers mount. The listings and the prune run the podman
// command line; the mount listing reads the API. No state; any thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "hostexec/runner.h"

namespace quorl::podman {

class Backend;

// A container of `podman ps -a --external`; "storage" is the state of one
// podman knows only from its storage (another tool's, or a build's).
struct psEntry {
  std::vector<std::string> names;
  std::string id;
  std::string state;
};

// Runs podman with args under ctx and decodes its standard output as JSON
// into target. The command's error or the decoding error.
Status listJSON(hostexec::Runner& runner, const ContextPtr& ctx, nlohmann::json& target,
                const std::vector<std::string>& args);

// The display names of the storage-only containers, in listing order: the
// first name, or the first 12 characters of the id when there is none.
std::vector<std::string> externalNames(const std::vector<psEntry>& containers);

// The last "Total reclaimed space:" text of a prune's output that says more
// than 0B; "" when none does.
std::string reclaimedText(const std::string& output);

// The cleaned absolute host paths one container mounts (sources that are not
// absolute paths are left out). "inspect <id>: <status>" when podman answers
// otherwise than 200; a container that is gone fails with kind kNotFound.
Result<std::vector<std::string>> containerMounts(const Backend& b, const ContextPtr& ctx,
                                                 const std::string& id);

}  // namespace quorl::podman
