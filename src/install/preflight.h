// The checks before a stack starts: the host folders its compose binds into
// containers are made (owned by the app's PUID/PGID), then the conflicts
// with everything else on the host are looked for (conflicts.h). Any
// thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "stack/stack.h"

namespace quorl::install {

// Makes the missing bind-mount sources of the stack (their owner PUID and
// PGID of env, 1000 when missing or not a number; mode 0755). A source that
// is an existing file is left alone. onHost false (the daemon runs in a
// jail) leaves sources outside the data root alone. Returns one problem per
// folder that cannot be made: "bind mount <path>: cannot create: <why>".
std::vector<std::string> provisionBindDirs(const stack::Stack& st,
                                           const std::map<std::string, std::string>& env,
                                           const std::string& dataRoot, bool onHost);

}  // namespace quorl::install
