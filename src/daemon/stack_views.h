// What a stack's answer in the list and the detail shows of areas that own
// it: the "restart" and "recovery" members (the updates area's restart and
// recovery settings) and the network attachments of an AppJail director
// text (the AppJail engine). Each base class is the least behaviour until
// its area hands the server its own at start-up. Implementations must be
// safe from any number of request threads.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

#include "compose/networks.h"
#include "engine/backend.h"
#include "stack/stack.h"

namespace quorl::daemon {

// The restart and recovery settings as the stack's answer shows them.
class RestartViews {
 public:
  virtual ~RestartViews() = default;
  // "restart": the stack's policy (from the compose text when the engine
  // restarts exited containers itself, else from the state), per-service
  // policies, the engine's policy names and whether it restarts on exit.
  virtual nlohmann::ordered_json Restart(const stack::Stack& st, engine::Backend& backend);
  // "recovery": the state's recovery settings and events, no attempts.
  virtual nlohmann::ordered_json Recovery(const stack::Stack& st);
};

// The network attachments read back from a director text; none until the
// AppJail engine reads them.
class DirectorAttachments {
 public:
  virtual ~DirectorAttachments() = default;
  virtual std::vector<compose::Attachment> Read(std::string_view) { return {}; }
};

}  // namespace quorl::daemon
