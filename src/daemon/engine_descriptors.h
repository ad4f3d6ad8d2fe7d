// The compiled-in engine descriptors, podman first, then appjail, keeping
// those whose OS is "" or "freebsd" (the system this daemon is built for).
// The podman descriptor is the podman engine's own. The AppJail engine is
// not built yet: its descriptor here probes the host as the engine's will,
// and reports it unavailable even when the tools are there, so its
// placeholder backend (engine::Unavailable("appjail")) is never registered.
// Pure functions; the probes may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "engine/backend.h"

namespace quorl::daemon {

// The descriptors in order, filtered by OS.
std::vector<engine::Descriptor> engineDescriptors();

// The descriptor names in order joined with "|" ("podman|appjail").
std::string engineNamesText(const std::vector<engine::Descriptor>& descriptors);

}  // namespace quorl::daemon
