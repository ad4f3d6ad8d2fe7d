// StackNeighbours: what the stack operations need of areas that are not built
// yet (pre-flight checks and kept addresses of the install area; the update
// stream, health monitor, fleet results and restart and recovery views of the
// updates area; the director attachments of the AppJail engine). Each has
// the least behaviour that keeps the stack routes sound; those areas replace
// the process-wide object with theirs through setStackNeighbours at start-up.
// Implementations must be safe from any number of request threads.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "compose/networks.h"
#include "engine/backend.h"
#include "ops/op_stream.h"
#include "stack/manager.h"

namespace quorl::daemon {

class Server;

class StackNeighbours {
 public:
  virtual ~StackNeighbours() = default;

  // Problems found before a start, one line each; none means go.
  virtual std::vector<std::string> preflight(const ContextPtr& ctx, const stack::Stack& st);
  // Pins the addresses the stack's services got on LAN networks and returns
  // the note telling so ("" when nothing was kept).
  virtual std::string keepAddresses(const ContextPtr& ctx, const stack::Stack& st);
  // Starts an update of services (all when empty) under a watchable context
  // and returns its stream with applied pending marks cleared.
  virtual Result<ops::OpStream> updateStream(Server& s, const ContextPtr& ctx,
                                             const stack::Stack& st, std::uint64_t seq,
                                             const std::vector<std::string>& services,
                                             bool recordRollback);
  // The health monitor: forget a stack; observe a status (may fill details).
  virtual void healthReset(const std::string& stack);
  virtual void observeContainers(const std::string& stack, engine::StackStatus& status,
                                 Clock::SysTime now);
  // Drops the stack's cached fleet update result.
  virtual void fleetForget(const std::string& stack);
  // The "restart" and "recovery" members of a stack's answer.
  virtual nlohmann::ordered_json restartView(const stack::Stack& st, engine::Backend& backend);
  virtual nlohmann::ordered_json recoveryView(const stack::Stack& st);
  // The network attachments read back from a director text.
  virtual std::vector<compose::Attachment> directorAttachments(std::string_view director);
};

// The process-wide object (the defaults above until replaced).
std::shared_ptr<StackNeighbours> stackNeighbours();
void setStackNeighbours(std::shared_ptr<StackNeighbours> n);

}  // namespace quorl::daemon
