/*
 * Holds the default StackNeighbours behaviour and the process-wide instance. Most hooks do nothing
 * or return empty. updateStream is the one default that acts: it may record rollback targets,
 * starts the backend update and wraps its output so that pending marks are cleared. restartView
 * and recoveryView build JSON from the compose text, the backend's capabilities and the saved
 * state. The instance sits behind a mutex-guarded shared_ptr, so a caller holding the old object
 * keeps it alive after a replacement.
 */
#include "daemon/stack_neighbours.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "compose/restart.h"
#include "daemon/server.h"
#include "ops/stack_locks.h"
#include "stack/state.h"
#include "updates/rollback.h"

namespace quorl::daemon {

// An empty list means nothing blocks a start.
std::vector<std::string> StackNeighbours::preflight(const ContextPtr&, const stack::Stack&) {
  return {};
}

std::string StackNeighbours::keepAddresses(const ContextPtr&, const stack::Stack&) { return ""; }

Result<ops::OpStream> StackNeighbours::updateStream(Server& s, const ContextPtr& ctx,
                                                    const stack::Stack& st, std::uint64_t seq,
                                                    const std::vector<std::string>& services,
                                                    bool recordRollback) {
  engine::BackendPtr backend = s.backendFor(st);
  // What runs now is what a rollback returns to; a rollback itself keeps the
  // targets it came from.
  if (recordRollback) {
    updates::RecordRollback(
        ctx, s.manager(), *backend, st, services,
        FormatRFC3339(std::chrono::floor<std::chrono::seconds>(RealClock().Now())));
  }
  auto pipe = backend->Update(ops::stackOps().watchable(ctx, st.name), st, services);
  if (!pipe) return Fail(pipe.error());
  std::optional<std::vector<std::string>> applied;
  // An update of all services passes no list (nullopt) on to clearPendingAfter; otherwise it gets
  // exactly the names that were updated.
  if (!services.empty()) applied = services;
  return s.clearPendingAfter(st.name, applied, seq, ops::fromPipe(*pipe));
}

void StackNeighbours::healthReset(const std::string&) {}

void StackNeighbours::observeContainers(const std::string&, engine::StackStatus&, Clock::SysTime) {}

void StackNeighbours::fleetForget(const std::string&) {}

nlohmann::ordered_json StackNeighbours::restartView(const stack::Stack& st,
                                                    engine::Backend& backend) {
  engine::Capabilities caps = backend.Capabilities();
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  nlohmann::ordered_json services = nlohmann::ordered_json::object();
  // When the backend restarts on exit itself, policies are read per service from the compose text,
  // and "mixed" is set when RestartOf reports it. Otherwise the single policy saved in the state
  // is shown in its canonical form, or as empty when it is absent or unparsable.
  if (caps.restartOnExit) {
    compose::StackRestart r = compose::RestartOf(st.compose);
    j["restart"] = r.String();
    if (r.Mixed) j["mixed"] = true;
    for (const auto& [name, policy] : r.Services) services[name] = policy;
  } else {
    std::string policy;
    if (st.state) {
      if (auto r = compose::ParseRestart(st.state->restart)) policy = r->String();
    }
    j["restart"] = policy;
  }
  j["services"] = services;
  j["policies"] = caps.restartPolicies;
  j["onExit"] = caps.restartOnExit;
  return j;
}

nlohmann::ordered_json StackNeighbours::recoveryView(const stack::Stack& st) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  std::string action;
  std::int64_t maxTries = 0, cooldown = 0;
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  if (st.state) {
    if (st.state->recovery) {
      action = st.state->recovery->action;
      maxTries = st.state->recovery->max_tries;
      cooldown = st.state->recovery->cooldown;
    }
    // Recovery events are taken from the state's own JSON form, so they appear exactly as
    // StateToJson writes them. attempts and exhausted always read 0 and false here.
    nlohmann::ordered_json whole = stack::StateToJson(*st.state);
    if (whole.contains("recovery_events")) events = whole["recovery_events"];
  }
  j["action"] = action;
  j["maxTries"] = maxTries;
  j["cooldown"] = cooldown;
  j["attempts"] = 0;
  j["exhausted"] = false;
  j["events"] = events;
  return j;
}

std::vector<compose::Attachment> StackNeighbours::directorAttachments(std::string_view) {
  return {};
}

namespace {
std::mutex neighboursMu;  // guards neighbours
std::shared_ptr<StackNeighbours>& neighbours() {
  // Heap-allocated and never freed, so the object stays usable during static destruction.
  static auto* n = new std::shared_ptr<StackNeighbours>(std::make_shared<StackNeighbours>());
  return *n;
}
}  // namespace

// Returns a copy of the pointer under the lock, so the caller keeps its object even if it is
// replaced meanwhile.
std::shared_ptr<StackNeighbours> stackNeighbours() {
  std::lock_guard lk(neighboursMu);
  return neighbours();
}

void setStackNeighbours(std::shared_ptr<StackNeighbours> n) {
  std::lock_guard lk(neighboursMu);
  // A null argument restores the defaults, so the stored pointer is never null.
  neighbours() = n ? std::move(n) : std::make_shared<StackNeighbours>();
}

}  // namespace quorl::daemon
