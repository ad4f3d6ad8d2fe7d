/*
 * Starts the engine's update of the given services under a context made watchable for the stack's
 * busy record, then hands the stream, seq and the applied list to outcomes_.clearPendingAfter; the
 * base ignores recordRollback.
 */
#include "ops/update_start.h"

#include <optional>

#include "engine/backend.h"
#include "ops/outcomes.h"
#include "ops/stack_locks.h"
#include "stack/stack.h"

namespace quorl::ops {

Result<OpStream> UpdateStart::Start(engine::Backend& backend, const ContextPtr& ctx,
                                    const stack::Stack& st, std::uint64_t seq,
                                    const std::vector<std::string>& services, bool) {
  auto pipe = backend.Update(locks_.watchable(ctx, st.name), st, services);
  if (!pipe) return Fail(pipe.error());
  std::optional<std::vector<std::string>> applied;
  // An empty list means all services and is passed on as nullopt.
  if (!services.empty()) applied = services;
  return outcomes_.clearPendingAfter(st.name, applied, seq, fromPipe(*pipe));
}

}  // namespace quorl::ops
