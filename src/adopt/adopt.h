// Adoption: listing what runs on the host and belongs to no stack, with the
// proposal for each, and turning one entry into a stack (side by side with
// the original, or in its place). What it needs of the daemon comes through
// Host. Any request thread; the store's name reservation keeps concurrent
// adoptions apart.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adopt/web_hint.h"
#include "base/clock.h"
#include "base/context.h"
#include "engine/backend.h"
#include "hostexec/runner.h"
#include "stack/manager.h"

namespace quorl::adopt {

class Host {
 public:
  virtual ~Host() = default;
  virtual stack::Manager& store() = 0;
  // The registered engines in the compiled-in order, with their backends.
  virtual std::vector<std::pair<std::string, engine::BackendPtr>> engines() = 0;
  // The registered backend of the engine, or null.
  virtual engine::BackendPtr backend(const std::string& engine) = 0;
  virtual std::string defaultEngine() = 0;
  // The web port hint for an adopted compose text; nullopt for none.
  virtual std::optional<WebPortHint> webHint(const ContextPtr& ctx,
                                             const engine::BackendPtr& backend,
                                             const std::string& service, const std::string& compose,
                                             const std::string& env) = 0;
  // Copies the cached icon of the catalog app with that id into the stack
  // folder; nothing when there is none.
  virtual void copyAppIcon(const std::string& stackDir, const std::string& appID) = 0;
  // Starts the stack on a thread of its own and returns at once.
  virtual void startDetached(const std::string& stack) = 0;
  virtual hostexec::Runner& runner() = 0;
  virtual Clock& clock() = 0;
};

// The owner test for one engine: true for a jail the engine's stacks create
// (when the backend knows its jails), or for a project that is a stack.
engine::ManagedTest QuorlOwns(stack::Manager& store, const engine::BackendPtr& backend,
                              const std::string& engine);

// The jail names the stacks recorded on this engine create; empty unless the
// backend knows which jails a stack makes.
std::vector<std::string> OwnedJails(stack::Manager& store, const engine::BackendPtr& backend,
                                    const std::string& engine);

// GET /api/adopt: every entry of every engine that can adopt, engines in
// order, each with its proposal or its "error". An engine whose listing
// fails is logged and left out.
nlohmann::ordered_json List(Host& host, const ContextPtr& ctx);

// GET /api/adopt/names: the names of the entries that have a proposal.
std::vector<std::string> Names(Host& host, const ContextPtr& ctx);

struct Request {
  std::string container;  // the entry's name or id
  std::string engine;     // "" = the default engine
  std::string name;       // wanted stack name; "" = the entry's name
  bool replace = false;
};

struct Answer {
  std::string id;  // the stack's name
  std::vector<std::string> notes;
  bool replaced = false;
  std::string service;
  bool started = false;
};

struct Refusal {
  int status = 0;
  std::string text;
  bool operator==(const Refusal&) const = default;
};

// The adopt answer as sent ("notes" null when there are none).
nlohmann::ordered_json AnswerJSON(const Answer& a);

// POST /api/adopt: makes the stack. A refusal before the stack is saved
// writes nothing.
std::expected<Answer, Refusal> Adopt(Host& host, const ContextPtr& ctx, const Request& req);

}  // namespace quorl::adopt
