// Deleting a stack: its delete plan (the containers, the app-data folders a
// delete with data removes and the mounted paths it keeps, with why) and the
// removal itself: stop, verify nothing runs, optionally remove the app data,
// remove the stack directory, then tidy its private network and cached update
// result. The daemon's delete route and the finishing of interrupted deletes
// at start both call RemoveStack, with the stack's operation lock held. A
// Deleter keeps no state of its own; any thread may call it.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "cleanup/folders.h"
#include "engine/backend.h"
#include "stack/manager.h"

namespace quorl::cleanup {

// What removing a stack came to: code 0 when it was removed, else the HTTP
// status to answer with the message as its text.
struct RemoveOutcome {
  int code = 0;
  std::string message;
};

struct DataDir {
  std::string path;
  std::int64_t bytes = 0;
  bool more = false;  // the size was cut short by its time limit
};

// {"path", "bytes", "more"?}; "more" only when true.
nlohmann::ordered_json ToJson(const DataDir& d);

struct KeptPath {
  std::string path;
  std::string why;
};

struct DeletePlan {
  // The stack's container names as the engine reports them; absent when its
  // status could not be read.
  std::optional<std::vector<std::string>> containers;
  std::string stackDir;
  std::vector<DataDir> appData;  // in the order of the data locations
  std::vector<KeptPath> keeps;   // sorted by path
};

// {"containers", "stackDir", "appData": [{"path","bytes","more"?}],
//  "keeps": [{"path","why"}]}; "more" only when true.
nlohmann::ordered_json ToJson(const DeletePlan& plan);

// What a Deleter works with. store, backend and appDataLocations are needed;
// the rest may be left empty.
struct DeleteDeps {
  stack::Manager* store = nullptr;
  std::string dataRoot;
  // The registered backend of an engine; null when the engine has none here.
  std::function<engine::BackendPtr(const std::string& engine)> backend;
  // The app-data locations offered for installs.
  std::function<std::vector<std::string>()> appDataLocations;
  // The QUORL_STORAGE_BASE value ("" when unset).
  std::string storageBase;
  DirectorVolumes director;
  // Drops the stack's cached update result.
  std::function<void(const std::string& stack)> fleetForget;
  Clock* clock = &RealClock();
  Clock::Duration stopLimit = std::chrono::seconds(120);
  Clock::Duration verifyLimit = std::chrono::seconds(30);
  Clock::Duration sizeLimit = std::chrono::seconds(2);
};

class Deleter {
 public:
  explicit Deleter(DeleteDeps deps) : deps_(std::move(deps)) {}

  // Removes the stack (the caller holds its operation lock). Its own limits
  // run on base, never on a request's context, so a client that leaves does
  // not cut a delete short. Refusals: 409 when the stop cannot be verified or
  // containers stay up (desired state back to "stopped"), 500 when an app-data
  // folder cannot be removed, 404 "Stack not found" when the directory is
  // gone, 500 when it cannot be removed (desired state left "deleting").
  RemoveOutcome RemoveStack(const std::string& name, bool withData,
                            const ContextPtr& base = Context::Background());

  // The plan of a loaded stack; the engine's status is asked under ctx.
  DeletePlan PlanDelete(const ContextPtr& ctx, const stack::Stack& st);

  // Removes the deleted stack's private network unless another stack uses a
  // network of that name; every outcome is only logged.
  void DropPrivateNetwork(engine::Backend& backend, const std::string& name);

  // DataLocations over the deps' locations, storage base and data root,
  // without the folders the storage rules refuse.
  std::vector<std::string> DataLocations() const;
  // OtherStacksBinds over the deps' store.
  std::vector<std::string> OtherStacksBinds(const std::string& name) const;

 private:
  RemoveOutcome stopAndVerify(engine::Backend& backend, const stack::Stack& st,
                              const ContextPtr& base, bool loaded);
  void setStopped(const std::string& name);

  const DeleteDeps deps_;
};

}  // namespace quorl::cleanup
