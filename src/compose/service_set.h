// Edits of the set of services (add from a fragment, drop with their
// depends_on references, add depends_on entries) and the detection of which
// services a change of the document or of the environment affects.
// Plain functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "compose/env.h"

namespace quorl::compose {

// The services of the new text that are new or whose meaning changed (after
// expansion with their environment), sorted. Comments, key order, quoting and
// anchors do not count; a service reading env_file depends on the whole
// environment. A service that cannot be decoded counts as changed.
std::vector<std::string> ChangedServices(std::string_view oldCompose, const Env& oldEnv,
                                         std::string_view newCompose, const Env& newEnv);

// Appends the services of a fragment (written as under `services:`, at any
// indent) with their comments. Fails on a service that exists already.
Result<std::string> AddServices(std::string_view compose, std::string_view fragment);

// Removes the named services and every depends_on entry naming them.
Result<std::string> DropServices(std::string_view compose, const std::vector<std::string>& names);

// Appends dependencies to the service's depends_on list (empty name: the
// first service); each must name a service.
Result<std::string> AddDependsOn(std::string_view compose, std::string_view service,
                                 const std::vector<std::string>& deps);

}  // namespace quorl::compose
