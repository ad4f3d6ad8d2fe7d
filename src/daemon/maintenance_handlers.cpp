// Host clean-up routes: an engine's disk usage and prune, and the left-over
// app data. The engines do the engine work and src/cleanup decides what is
// left over; these handlers pick the engine, decode, call and reply.
#include <nlohmann/json.hpp>

#include "cleanup/leftovers.h"
#include "daemon/json_body.h"
#include "daemon/server.h"
#include "engine/json.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"

namespace quorl::daemon {
namespace {

using OJson = nlohmann::ordered_json;

// Bounds one prune request. handlePrune turns it into a timeout on the request's context.
constexpr std::chrono::seconds kPruneLimit{900};
// Bounds the engines' mount listings of one scan.
constexpr std::chrono::seconds kScanLimit{60};

}  // namespace

// An empty or unknown engine name falls back to the primary backend, reported under the default
// engine's name. A misspelt engine is therefore answered for the default engine, not refused.
std::pair<engine::BackendPtr, std::string> Server::maintenanceBackend(
    const std::string& name) const {
  if (!name.empty()) {
    if (auto b = backend(name)) return {*b, name};
  }
  return {primaryBackend(), defaultEngine()};
}

// store is manager_'s raw pointer and clock points at clock_, so these deps must not outlive this
// server.
cleanup::LeftoverDeps Server::leftoverDeps() {
  cleanup::LeftoverDeps deps;
  deps.store = manager_.get();
  deps.backends = snapshot().backends;
  deps.locations = deleter().DataLocations();
  deps.clock = &clock_;
  return deps;
}

Result<cleanup::Leftovers> Server::findLeftovers(const ContextPtr& ctx) {
  return cleanup::FindLeftovers(ctx, leftoverDeps());
}

// OJson keeps insertion order, so the reply's keys come out as capabilities, engine, rows.
void Server::handleDiskUsage(http::ResponseWriter& w, http::Request& r) {
  auto [backend, name] = maintenanceBackend(r.query().Get("engine"));
  auto rows = backend->DiskUsage(r.ctx());
  if (!rows) {
    http::Error(w, rows.error().message(), 500);
    return;
  }
  OJson out;
  out["capabilities"] = backend->PruneCapabilities();
  out["engine"] = name;
  out["rows"] = OJson::array();
  for (const auto& row : *rows) out["rows"].push_back(row);
  writeJSON(w, out);
}

// Any of these failures gives the same 400: an unreadable body, a non-object, a wrongly typed
// prune flag or a non-string engine. An absent engine reads as "" and so selects the default
// engine.
void Server::handlePrune(http::ResponseWriter& w, http::Request& r) {
  auto body = readJSONObject(r);
  engine::PruneOptions opts;
  std::string engineName;
  try {
    if (!body) throw std::invalid_argument("not an object");
    body->get_to(opts);
    auto e = jsonText(*body, "engine");
    if (!e) throw std::invalid_argument("engine");
    engineName = *e;
  } catch (const std::exception&) {
    http::Error(w, "invalid JSON payload", 400);
    return;
  }
  auto [backend, name] = maintenanceBackend(engineName);
  auto report = backend->Prune(Context::WithTimeout(r.ctx(), kPruneLimit, clock_), opts);
  if (!report) {
    http::Error(w, report.error().message(), 500);
    return;
  }
  writeJSON(w, OJson(*report));
}

// Every method other than GET is treated as a removal. Both paths share one context limited by
// kScanLimit.
void Server::handleLeftovers(http::ResponseWriter& w, http::Request& r) {
  auto ctx = Context::WithTimeout(r.ctx(), kScanLimit, clock_);
  if (r.method() == "GET") {
    auto found = findLeftovers(ctx);
    if (!found) {
      http::Error(w, "could not work out what is in use: " + found.error().message(), 500);
      return;
    }
    writeJSON(w, cleanup::ToJson(*found));
    return;
  }
  auto body = readJSONObject(r);
  std::optional<std::string> path = body ? jsonText(*body, "path") : std::nullopt;
  if (!path || path->empty()) {
    http::Error(w, "path required", 400);
    return;
  }
  cleanup::RemoveOutcome out = cleanup::RemoveLeftover(ctx, leftoverDeps(), *path);
  // A non-zero code from RemoveLeftover becomes the HTTP status, with its message as the body.
  // Zero means removed and is answered 204 with no body.
  if (out.code != 0) {
    http::Error(w, out.message, out.code);
    return;
  }
  w.WriteHeader(204);
}

}  // namespace quorl::daemon
