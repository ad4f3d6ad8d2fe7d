/*
 * Builds the default "restart" and "recovery" members of a stack's JSON answer from its compose
 * text, its saved state and the engine's capabilities, as ordered objects that keep insertion
 * order.
 */
#include "daemon/stack_views.h"

#include <nlohmann/json.hpp>

#include "compose/restart.h"
#include "stack/state.h"

namespace quorl::daemon {

nlohmann::ordered_json RestartViews::Restart(const stack::Stack& st, engine::Backend& backend) {
  engine::Capabilities caps = backend.Capabilities();
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  nlohmann::ordered_json services = nlohmann::ordered_json::object();
  // With restart-on-exit, the policy and the per-service policies come from the compose text, plus
  // mixed when it is set; otherwise the policy comes from the state's restart string, "" when that
  // is missing or unparsable, and services stays empty.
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

nlohmann::ordered_json RestartViews::Recovery(const stack::Stack& st) {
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
    nlohmann::ordered_json whole = stack::StateToJson(*st.state);
    if (whole.contains("recovery_events")) events = whole["recovery_events"];
  }
  j["action"] = action;
  j["maxTries"] = maxTries;
  j["cooldown"] = cooldown;
  // attempts is always 0 and exhausted always false here; events is the state's recovery_events as
  // its JSON form holds them, else an empty array.
  j["attempts"] = 0;
  j["exhausted"] = false;
  j["events"] = events;
  return j;
}

}  // namespace quorl::daemon
