// The one way an engine calls back into the daemon: when an operation's
// post-operation watch begins, the engine hands the watch's stop function to a
// hook the caller put into the operation's context. The daemon keeps that stop
// function so another action on the same stack can end the watch early.
// Any thread; the hook runs on the thread that calls WatchStarted.
#pragma once

#include <functional>

#include "base/context.h"

namespace quorl::engine {

using StopFunc = std::function<void()>;
using WatchHook = std::function<void(StopFunc stop)>;

// A child of ctx that carries the hook.
ContextPtr WithWatchHook(const ContextPtr& ctx, WatchHook hook);

// Calls the hook ctx carries with stop and returns after it; without a hook
// (or with a null ctx) does nothing. The hook must not block for long.
void WatchStarted(const ContextPtr& ctx, StopFunc stop);

}  // namespace quorl::engine
