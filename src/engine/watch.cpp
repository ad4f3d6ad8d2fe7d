#include "engine/watch.h"

#include <any>

namespace quorl::engine {
namespace {
// Its address is the key under which the hook is stored.
const char kWatchHookKey = 0;
}  // namespace

ContextPtr WithWatchHook(const ContextPtr& ctx, WatchHook hook) {
  return Context::WithValue(ctx, &kWatchHookKey, std::move(hook));
}

void WatchStarted(const ContextPtr& ctx, StopFunc stop) {
  if (!ctx) return;
  const std::any* v = ctx->Value(&kWatchHookKey);
  if (v == nullptr) return;
  const auto* hook = std::any_cast<WatchHook>(v);
  if (hook != nullptr && *hook) (*hook)(std::move(stop));
}

}  // namespace quorl::engine
