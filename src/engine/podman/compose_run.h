// Running podman-compose for a bring-up. podman-compose prints nothing while a
// container starts and waits forever for a dependency that failed, so
// composeUp runs it in its own process group with a silence notice and a
// dependency watch beside it: when a container has been failed for 20 s while
// compose has been silent for 20 s, compose is killed and the failed service
// is named with its last log lines. composeUp owns its notice and watch
// threads; both have ended when it returns.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace quorl::stack {
struct Stack;
}

namespace quorl::podman {

class Backend;

inline constexpr std::chrono::seconds kDepWatchTick{2};
inline constexpr std::chrono::seconds kDepGrace{20};
inline constexpr std::chrono::seconds kComposeStopWait{10};
inline constexpr int kFailedLogLines = 8;

// A stack container that failed: exited with an error or could not start.
struct FailedContainer {
  std::string id;
  std::string service;
  std::string why;
  bool operator==(const FailedContainer&) const = default;
};

// The error composeUp gives after the watch stopped compose:
// "a service the stack waits on failed".
Error errDependencyFailed();
bool isDependencyFailed(const Error& e);

// The dependency watch's memory: when each container was first seen failed.
// Used by one watch thread only.
class DepWatch {
 public:
  explicit DepWatch(Clock::Duration grace = kDepGrace) : grace_(grace) {}
  // Remembers the containers failed now (forgetting the others) and answers
  // those to act on: none while compose wrote less than the grace ago, else
  // the ones failed for at least the grace, in the given order.
  std::vector<FailedContainer> observe(Clock::SteadyTime now,
                                       const std::vector<FailedContainer>& failed,
                                       Clock::SteadyTime lastCmd);

 private:
  Clock::Duration grace_;
  std::map<std::string, Clock::SteadyTime> since_;
};

// The stack's containers that exited with a non-zero code or could not
// start, in listing order; none when podman cannot be asked.
std::vector<FailedContainer> failedContainers(const Backend& b, const ContextPtr& ctx,
                                              const stack::Stack& st);

// `podman logs --tail n id`, both streams, trailing line feeds removed; what
// a failing command printed is kept.
std::string lastLogLines(const Backend& b, const ContextPtr& ctx, const std::string& id, int n);

// Runs `podman-compose args...` in the stack folder with its output into w
// (see above). Returns compose's error, or errDependencyFailed() after the
// watch stopped it and the failed services were reported.
quorl::Status composeUp(const Backend& b, const ContextPtr& ctx, Writer& w, const stack::Stack& st,
                        const std::vector<std::string>& args);

}  // namespace quorl::podman
