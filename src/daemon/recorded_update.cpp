#include "daemon/recorded_update.h"

#include <chrono>

#include "base/clock.h"
#include "base/text.h"
#include "updates/rollback.h"

namespace quorl::daemon {

Result<ops::OpStream> RecordedUpdate::Start(engine::Backend& backend, const ContextPtr& ctx,
                                            const stack::Stack& st, std::uint64_t seq,
                                            const std::vector<std::string>& services,
                                            bool recordRollback) {
  // What runs now is what a rollback returns to; a rollback itself keeps the
  // targets it came from.
  if (recordRollback) {
    updates::RecordRollback(
        ctx, manager_, backend, st, services,
        FormatRFC3339(std::chrono::floor<std::chrono::seconds>(RealClock().Now())));
  }
  return UpdateStart::Start(backend, ctx, st, seq, services, recordRollback);
}

}  // namespace quorl::daemon
