// Bringing a podman stack up: the one routine every lifecycle operation uses
// (a plain start, the forced recreation of an update, and the start of what
// is missing without recreating anything), and its steps. Everything goes
// into the operation stream as text lines; nothing is returned. Runs on the
// thread of one operation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "engine/podman/containers.h"

namespace quorl::stack {
struct Stack;
}
namespace quorl::compose {
struct Project;
}

namespace quorl::podman {

class Backend;

enum class UpMode {
  kPlain = 0,
  kRecreate = 1,  // --force-recreate (update, recreate)
  kKeep = 2,      // --no-recreate: start what is missing
};

// The stack's compose document read once, with the stack's .env applied: an
// operation reads it at its start and hands it to every step below.
compose::Project readProject(const stack::Stack& st);

// Brings the stack's services (all when empty) up in the mode; project is
// readProject(st).
void bringUp(const Backend& b, const ContextPtr& ctx, Writer& w, const stack::Stack& st,
             const compose::Project& project, UpMode mode,
             const std::vector<std::string>& services);

// The wanted services (the given ones, else all of the project's) that no
// container has as its service, in wanted order.
std::vector<std::string> missingServices(const compose::Project& project,
                                         const std::vector<std::string>& services,
                                         const std::vector<LibpodContainer>& containers);

// Explains a "no DHCP response on <bridge>" in output with one "[error]" line;
// false (nothing written) when the output shows none.
bool explainNoDHCP(const Backend& b, const ContextPtr& ctx, Writer& w, std::string_view output);

// Removes storage-only containers an interrupted earlier run of the stack
// left behind: those carrying the stack's project label, or named exactly
// <project>_<service>_<n> for a service of the stack.
void removeOrphanStorage(const Backend& b, const ContextPtr& ctx, Writer& w, const stack::Stack& st,
                         const compose::Project& project);

// Releases the address leases on the stack's networks that removed or
// half-started containers still hold. One listing of podman's containers
// serves the whole step.
void releaseOrphanAddresses(const Backend& b, const ContextPtr& ctx, Writer& w,
                            const stack::Stack& st, const compose::Project& project);

// `podman rm -f` of the stack's containers of services (all when empty);
// answers the services whose containers it removed. listed is the stack's
// container listing when the caller has just read it (a failed one is
// reported as such), else nullptr to read it here.
std::vector<std::string> forceRemoveStackContainers(
    const Backend& b, const ContextPtr& ctx, Writer& w, const stack::Stack& st,
    const std::vector<std::string>& services,
    const Result<std::vector<LibpodContainer>>* listed = nullptr);

// The services (of services, all when empty) whose containers in the
// stack's listing were created more than a second before since.
std::vector<std::string> notRecreated(const std::vector<LibpodContainer>& listed,
                                      const std::vector<std::string>& services,
                                      Clock::SysTime since);

}  // namespace quorl::podman
