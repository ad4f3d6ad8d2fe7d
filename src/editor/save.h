// The editor's save: the stack page sends a stack's texts together with its
// network, address, network-mode and volume choices, and Save writes them
// (a new stack when the name does not exist yet). It never starts or stops
// anything and takes no operation lock; it is guarded by the edit token the
// page was opened with, checked on arrival and again under the store's file
// lock. Nothing outside the stack's files is made before every check has
// passed. What it needs of the rest of the daemon comes through Host. Any
// request thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "editor/requests.h"
#include "engine/appjail/director_edits.h"
#include "install/conflicts.h"
#include "stack/manager.h"

namespace quorl::editor {

class Host {
 public:
  virtual ~Host() = default;
  virtual stack::Manager& store() = 0;
  virtual bool hasBackend(const std::string& engine) = 0;
  virtual std::string defaultEngine() = 0;
  virtual appjail::DirectorEdits& directorEdits() = 0;
  // Why the engine ("" for the default) cannot use the network, or "".
  virtual std::string networkUnusable(const ContextPtr& ctx, const std::string& engine,
                                      const std::string& network) = 0;
  // The first reason the attachments cannot be used, or "".
  virtual std::string attachmentsUnusable(const ContextPtr& ctx, const std::string& engine,
                                          const std::vector<compose::Attachment>& atts) = 0;
  // The engine's bridge-driver networks plus extra.
  virtual std::set<std::string> hostOnlyNetworks(const ContextPtr& ctx, const std::string& engine,
                                                 const std::string& extra) = 0;
  // The stack's private network, created on the engine when missing.
  virtual Result<std::string> ensurePrivateNetwork(const ContextPtr& ctx, const std::string& engine,
                                                   const std::string& stack) = 0;
  // Removes it again unless something uses it.
  virtual void dropPrivateNetwork(const std::string& engine, const std::string& stack) = 0;
  // The addresses the stacks other than skip pin or hold.
  virtual install::TakenAddresses takenAddresses(const ContextPtr& ctx,
                                                 const std::string& skip) = 0;
  // Service to host-name variable of the stack's catalog app; none without.
  virtual std::map<std::string, std::string> appHostnames(const ContextPtr& ctx,
                                                          const stack::Stack& st) = 0;
  // The secret variables of the stack's catalog app; none without.
  virtual std::set<std::string> secretVars(const ContextPtr& ctx, const stack::Stack& st) = 0;
  // Marks the services as changed since they were started.
  virtual void recordPending(const std::string& stack,
                             const std::vector<std::string>& services) = 0;
  // Whether the stack's live status lists a container (waits at most 2 s).
  virtual bool hasContainers(const stack::Stack& st) = 0;
};

// The answer: 200 with the new token (empty when the stack cannot be read
// back) and warnings, or a status with its plain text.
struct SaveReply {
  int status = 200;
  std::string text;
  std::string hash;
  std::vector<std::string> warnings;
};

// "<name>'s compose changed on the server since you opened it ...".
std::string ConflictText(std::string_view name);

// Saves the request's texts and choices as the stack name (checked by the
// caller against the stack-name pattern).
SaveReply Save(Host& host, const ContextPtr& ctx, const std::string& name, const SaveRequest& req);

}  // namespace quorl::editor
