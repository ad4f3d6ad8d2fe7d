// engine::Unavailable: the backend handed out for an engine that is missing on
// this host (not installed, not available or turned off), so callers never
// hold an absent backend. Every operation that could do work fails at once
// with an error of kind engine::kUnavailable naming the engine; Capabilities,
// NetworkKinds and PruneCapabilities answer "nothing". No state; any thread.
#pragma once

#include <string>

#include "engine/backend.h"

namespace quorl::engine {

// The placeholder for the named engine; "" stands for "no engine at all".
BackendPtr Unavailable(std::string name);

// The placeholder's error: "engine unavailable: engine \"podman\" is not
// available on this host", or "engine unavailable: no container engine is
// available on this host" for the empty name.
Error UnavailableError(const std::string& name);

}  // namespace quorl::engine
