// Rollback targets: before an update replaces a stack's images, the exact
// image each running service ran is kept in the stack's state record, so
// that a rollback can pin it again and an unpin can restore the text it had.
// Plain functions; the state write goes through the store's state lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "compose/env.h"
#include "engine/backend.h"
#include "stack/manager.h"

namespace quorl::updates {

// The state record with targets for the running images (services: only
// those; empty for all). An image without digest or reference gets none.
// After a failed update the entries already there stay, so they still name
// what ran before it. nullopt (write nothing) for a stack without a record.
std::optional<stack::State> WithRollbackTargets(
    std::optional<stack::State> current, const std::vector<engine::RunningImage>& running,
    const std::map<std::string, std::string>& composeImages,
    const std::vector<std::string>& services, const std::string& now);

// Records the stack's targets when its engine pins services: asks the
// engine for the running images (a failure or none ends it silently) and
// writes them into the state; a write failure is logged.
void RecordRollback(const ContextPtr& ctx, stack::Manager& manager, engine::Backend& backend,
                    const stack::Stack& st, const std::vector<std::string>& services,
                    const std::string& now);

// The reference a rollback pins: the entry's ref cut before its last "@",
// "@" and the entry's digest.
std::string RollbackTarget(const stack::RollbackImage& entry);

// The image text an unpin writes for a pinned image (the text before its
// last "@" is base): the recorded compose text when it expands to base
// (so a variable tag becomes a variable again), else base.
std::string UnpinReplacement(std::string_view base, const stack::RollbackImage* entry,
                             const compose::Env& env);

}  // namespace quorl::updates
