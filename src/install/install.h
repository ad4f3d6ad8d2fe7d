// Installing an app: the request's manifest, answers and network plan
// become a new stack that is saved with its state, icon and kept secrets.
// prepare runs every step up to the saved stack; the daemon then starts it
// under the stack operation contract and relays the stream. What the
// install needs of the rest of the daemon comes through Host. Any request
// thread; the name reservation keeps concurrent installs apart.
#pragma once

#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "engine/backend.h"
#include "install/request.h"
#include "manifest/manifest.h"
#include "stack/manager.h"

namespace quorl::install {

class Host {
 public:
  virtual ~Host() = default;
  virtual const std::string& dataRoot() = 0;
  virtual stack::Manager& store() = 0;
  virtual std::vector<std::string> appDataLocations() = 0;
  // The registered backend of the engine, or null.
  virtual engine::BackendPtr backend(const std::string& engine) = 0;
  virtual std::string defaultEngine() = 0;
  virtual std::string appImage(std::string_view appID) = 0;
  virtual std::string appIconPath(std::string_view appID) = 0;
  // Engine name to the settings' default restart policy text.
  virtual std::map<std::string, std::string> restartDefaults() = 0;
  // This daemon's instance id and name.
  virtual std::pair<std::string, std::string> instance() = 0;
  // Address and port conflicts of st with everything else.
  virtual std::vector<std::string> conflicts(const ContextPtr& ctx, const stack::Stack& st,
                                             std::string_view hint) = 0;
  // The stack's private network, created on the engine when missing.
  virtual Result<std::string> ensurePrivateNetwork(const ContextPtr& ctx,
                                                   const std::string& engine,
                                                   const std::string& stack) = 0;
  // Removes it again unless another stack uses it.
  virtual void dropPrivateNetwork(const engine::BackendPtr& backend, const std::string& stack) = 0;
  // Why the engine cannot use the network, or "".
  virtual std::string networkUnusable(const ContextPtr& ctx, const std::string& engine,
                                      const std::string& network) = 0;
  // The first reason the attachments cannot be used, or "".
  virtual std::string attachmentsUnusable(const ContextPtr& ctx, const std::string& engine,
                                          const std::vector<compose::Attachment>& atts) = 0;
  // The engine's host-only networks, extra included.
  virtual std::set<std::string> hostOnlyNetworks(const ContextPtr& ctx, const std::string& engine,
                                                 const std::string& extra) = 0;
  // The lines of an environment file.
  virtual Result<std::string> buildEnv(const std::map<std::string, std::string>& values) = 0;
  // A background context that outlives the request.
  virtual ContextPtr background() = 0;
};

// The install saved and ready to start.
struct Prepared {
  stack::NameReservation reservation;  // held until the handler returns
  stack::Stack stack;                  // as saved, state included
  manifest::Manifest manifest;
  std::string dataFolder;
  std::vector<std::string> reused;  // secrets kept from earlier data
  std::vector<std::string> made;    // secrets made up now
};

// Steps from the checked request up to the saved stack with its state,
// icon and kept secrets. A refusal leaves no stack directory, releases the
// name and removes a private network this install created.
std::expected<Prepared, Refusal> prepare(Host& host, const ContextPtr& ctx, Request req,
                                         std::string_view origin);

}  // namespace quorl::install
