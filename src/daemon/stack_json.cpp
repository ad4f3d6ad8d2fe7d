/*
 * Builds a stack's JSON record with members kept in insertion order. The five core members are
 * always present, even when empty, and the four optional ones appear only when set.
 */
#include "daemon/stack_json.h"

#include <nlohmann/json.hpp>

#include "stack/state.h"

namespace quorl::daemon {

nlohmann::ordered_json stackToJson(const stack::Stack& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = s.name;
  j["displayName"] = s.display_name;
  j["dir"] = s.dir;
  j["compose"] = s.compose;
  j["env"] = s.env;
  if (!s.director.empty()) j["director"] = s.director;
  if (!s.makejail.empty()) j["makejail"] = s.makejail;
  if (!s.icon.empty()) j["icon"] = s.icon;
  if (s.state) j["state"] = stack::StateToJson(*s.state);
  return j;
}

}  // namespace quorl::daemon
