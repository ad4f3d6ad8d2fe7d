// The delete route and its preview: thin handlers over cleanup::Deleter,
// which holds the plan, the folder rules and the removal.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "daemon/server.h"
#include "daemon/versions.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"
#include "names/pins.h"
#include "ops/output_buffers.h"
#include "ops/stack_locks.h"

namespace quorl::daemon {

namespace {
// Empty both when QUORL_STORAGE_BASE is unset and when it is set to an empty value.
std::string storageBaseEnv() {
  const char* v = std::getenv("QUORL_STORAGE_BASE");
  return v ? v : "";
}
}  // namespace

// Builds a fresh Deleter on every call from the server's current store, root, clock and callbacks.
cleanup::Deleter Server::deleter() {
  cleanup::DeleteDeps deps;
  deps.store = manager_.get();
  deps.dataRoot = quorlRoot();
  // A backend name that does not resolve gives a null BackendPtr rather than an error.
  deps.backend = [this](const std::string& name) -> engine::BackendPtr {
    auto b = backend(name);
    return b ? *b : nullptr;
  };
  deps.appDataLocations = [this] { return appDataLocations(); };
  deps.storageBase = storageBaseEnv();
  // Drops the stack's entry from the versions results.
  deps.fleetForget = [this](const std::string& name) { versions().results.Forget(name); };
  deps.clock = &clock_;
  return cleanup::Deleter(std::move(deps));
}

cleanup::RemoveOutcome Server::removeStack(const std::string& name, bool withData,
                                           const ContextPtr& base) {
  return deleter().RemoveStack(name, withData, base);
}

// Holds the stack under the label "deleting" before anything is removed; a stack another operation
// already holds answers 409 with that operation's description.
void Server::stackDelete(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.PathValue("name");
  // Only the exact value "1" asks for the data to go too; any other value or no value keeps it.
  const bool withData = r.query().Get("data") == "1";
  ops::StackHold hold = ops::stackOps().lockStackAs(name, "deleting");
  if (!hold) {
    http::Error(w, ops::stackOps().anotherOperation(name), 409);
    return;
  }
  cleanup::RemoveOutcome out = removeStack(name, withData);
  if (out.code != 0) {
    // The hold started the stack's "deleting" output: say there why.
    ops::WriteRefusal(name, "deleting", out.message);
    http::Error(w, out.message, out.code);
    return;
  }
  // Runs only after a removal with code 0.
  names::ForgetAfterDelete(quorlRoot(), name);
  w.headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(R"({"status":"deleted"})");
}

// Takes no stack lock; an unknown stack answers 404 before any plan is made.
void Server::stackDeletePreview(http::ResponseWriter& w, http::Request& r) {
  auto st = manager().Get(r.PathValue("name"));
  if (!st) {
    http::Error(w, "Stack not found", 404);
    return;
  }
  writeJSON(w, cleanup::ToJson(deleter().PlanDelete(r.ctx(), *st)));
}

}  // namespace quorl::daemon
