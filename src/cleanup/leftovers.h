// Left-over app data: folders in the app-data locations that no stack and no
// container of an engine uses any more, usually what a deleted stack left
// behind, and their removal one at a time. A removal always rests on a scan
// made just before it, never on an earlier answer. Plain functions; any
// thread.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cleanup/delete.h"
#include "cleanup/folders.h"
#include "engine/backend.h"
#include "stack/manager.h"

namespace quorl::cleanup {

struct Leftovers {
  std::vector<DataDir> folders;
  // Engines that cannot list the host folders their containers mount, so
  // their containers were not checked; sorted.
  std::vector<std::string> unchecked;
};

// {"folders": [...], "unchecked": [...]?}; "unchecked" only when not empty.
nlohmann::ordered_json ToJson(const Leftovers& l);

struct LeftoverDeps {
  stack::Manager* store = nullptr;
  DirectorVolumes director;
  // A copy of the registered backends by engine name.
  std::map<std::string, engine::BackendPtr> backends;
  // The folders that may hold stacks' data (Deleter::DataLocations).
  std::vector<std::string> locations;
  Clock* clock = &RealClock();
  // How long one folder's size count may take.
  Clock::Duration sizeLimit = std::chrono::seconds(1);
};

// The folders of the locations that nothing uses, in the locations' order and
// within one in name order. Skipped: hidden entries, entries named like a
// stack or like a name an install has reserved, anything but a real folder,
// and folders that hold, equal or lie inside a path a stack binds or a
// container mounts. Fails when the stacks cannot all be loaded or an engine's
// mount listing fails (under ctx), so that nothing in use is offered.
Result<Leftovers> FindLeftovers(const ContextPtr& ctx, const LeftoverDeps& deps);

// Removes path (compared after lexical cleaning) when a fresh scan lists it:
// code 0 when removed; else the status to answer and its text (500 when the
// scan or the removal fails, 409 when the folder is not listed).
RemoveOutcome RemoveLeftover(const ContextPtr& ctx, const LeftoverDeps& deps,
                             const std::string& path);

}  // namespace quorl::cleanup
