// The proposal for adopting one unmanaged container, compose project or jail:
// the files the new stack would get (engine::AdoptSpec), made from the run
// command podman recorded, from the project's own compose file, or taken from
// the engine's own proposal. Any thread; the only host access is reading the
// project's files and the unit probe through the given runner.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "engine/records.h"
#include "hostexec/runner.h"

namespace quorl::adopt {

// The proposal, in this order: the entry's refusal as the error; the engine's
// own proposal; ImportSpec for a compose project; the compose text of its run
// command; else "nothing recorded to recreate <name> from". What is proposed
// passes through BannerAdoptSpec.
Result<engine::AdoptSpec> AdoptSpec(const ContextPtr& ctx, hostexec::Runner& runner,
                                    const engine::Unmanaged& entry);

// A compose project's proposal: its first compose file (joined onto the
// working folder when relative; only files named *.yml or *.yaml are read)
// with relative paths made absolute, the folder's .env when readable, and the
// notes on where it came from and on a unit that also starts it.
Result<engine::AdoptSpec> ImportSpec(const ContextPtr& ctx, hostexec::Runner& runner,
                                     const engine::Unmanaged& entry);

// Whether a service-manager unit is enabled: `systemctl is-enabled <unit>`
// succeeds within 2 s and prints "enabled". False for an empty unit or one
// that looks like an option.
bool UnitEnabled(const ContextPtr& ctx, hostexec::Runner& runner, const std::string& unit);

// Passes the banner variable into the proposal's services that run the
// maker's images, and adds its default to the environment text when the
// proposal now refers to it and does not set it. Edits that fail leave the
// text as it was.
void BannerAdoptSpec(std::optional<engine::AdoptSpec>& spec);

}  // namespace quorl::adopt
