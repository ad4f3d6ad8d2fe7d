// The lifecycle steps shared by the podman stream operations (Up, Down,
// Restart, Update, Recreate, UpWatched in lifecycle.cpp): whether a stack's
// services run, and the check that a recreate really replaced them.
// Stateless; any thread.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"

namespace quorl::stack {
struct Stack;
}

namespace quorl::podman {

class Backend;

// True when none of the stack's containers of services (all when empty) is
// running (also when there are none); false when podman cannot be asked.
bool notRunning(const Backend& b, const ContextPtr& ctx, const stack::Stack& st,
                const std::vector<std::string>& services);

// True when every service of services (all services that have a container,
// when empty) has a container and none created more than a second before
// since; otherwise writes one "[error]" line per problem, using verb
// ("updated") and before ("on the image it had").
bool verifyRecreated(const Backend& b, const ContextPtr& ctx, Writer& w, const stack::Stack& st,
                     const std::vector<std::string>& services, Clock::SysTime since,
                     const std::string& verb, const std::string& before);

// The label of a container's log lines: its name without the "<stack>_"
// prefix, cut at its last "_" when that is not its first character.
std::string logLabel(const std::string& stackName, const std::string& container);

}  // namespace quorl::podman
