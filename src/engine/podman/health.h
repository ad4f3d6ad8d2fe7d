// The podman health judgement: the verdict on one listed container (used by
// the stack status with a 60 s window and by the watch's final checks), the
// container inspection it reads, and the watch that follows a stack's
// services for a while after an install (60 s) or an update (30 s), writing
// what goes wrong into the operation stream. The watch runs on the calling
// operation's thread; its stop function (handed to engine::WatchStarted) may
// be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "engine/podman/containers.h"

namespace quorl::stack {
struct Stack;
}

namespace quorl::podman {

class Backend;

inline constexpr std::chrono::seconds kInstallWindow{60};
inline constexpr std::chrono::seconds kUpdateWindow{30};
inline constexpr std::chrono::seconds kStatusWindow{60};
inline constexpr std::chrono::seconds kHealthPoll{2};

// The part of podman's container inspection the watch reads.
struct ContainerHealth {
  std::int64_t restartCount = 0;
  bool running = false;
  std::int64_t exitCode = 0;
  std::string error;                  // why the container could not start
  std::string startedAt;              // as podman wrote it; compared, never parsed
  std::optional<std::string> health;  // "healthy", "unhealthy", "starting"
};

// Kind of the error inspectHealth gives for a container podman does not have
// ("no such container").
bool isNoSuchContainer(const Error& e);

// GET containers/{id}/json. Errors: the transport's as it is; "no such
// container" on 404; "inspect <id>: <status>" on another status; a decoding
// failure.
Result<ContainerHealth> inspectHealth(const Backend& b, const ContextPtr& ctx,
                                      const std::string& id);

// The verdict on one container that podman lists as running: "running" (no
// detail), "starting" or "crashed" with a detail. window 0: no window.
std::pair<std::string, std::string> serviceHealthWithin(const Backend& b, const ContextPtr& ctx,
                                                        const LibpodContainer& c,
                                                        std::chrono::seconds window);

// Follows the stack's containers of services (all when empty) for window and
// writes what goes wrong into w; `what` names the operation ("install", "the
// update"). Returns when the window is over, every container failed, ctx
// ended or the watch was stopped through the hook.
void watchHealthy(const Backend& b, const ContextPtr& ctx, Writer& w, const stack::Stack& st,
                  const std::vector<std::string>& services, std::chrono::seconds window,
                  const std::string& what);

}  // namespace quorl::podman
