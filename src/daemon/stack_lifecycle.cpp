// The lifecycle routes: up, down, restart and update of one stack through
// the stack-operation runner, relayed to the client as the output comes.
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "compose/services.h"
#include "daemon/replies.h"
#include "daemon/server.h"
#include "daemon/stack_routes.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"
#include "ops/op_text.h"
#include "ops/output_buffers.h"
#include "ops/stack_locks.h"

namespace quorl::daemon {

namespace {

// The operation's deadline, 600 s, is counted from a background context so that it does not follow
// the request's own cancellation.
constexpr auto kLifecycleLimit = std::chrono::seconds(600);
// The largest request body that is read: 1 MiB (1 << 20 bytes).
constexpr std::size_t kBodyLimit = 1 << 20;

}  // namespace

// Reads an optional {"services": [...]} body. An empty or whitespace-only body, a missing or null
// member, or an empty list all return an empty list, meaning every service. A non-string entry
// throws inside the JSON library and becomes an error. Each name must be either a compose service
// with an image or, failing that, a service the engine knows. known is called at most once, and
// only when some name is not among the compose services.
Result<std::vector<std::string>> requestedServices(
    http::Request& r, const stack::Stack& st,
    const std::function<std::vector<std::string>()>& known) {
  auto body = r.ReadBody(kBodyLimit);
  if (!body) return Failf("invalid JSON payload: {}", body.error());
  std::vector<std::string> names;
  if (!TrimSpace(*body).empty()) {
    try {
      nlohmann::json j = nlohmann::json::parse(*body);
      if (!j.is_object()) return Fail("invalid JSON payload: the body is not a JSON object");
      if (j.contains("services") && !j["services"].is_null()) {
        names = j["services"].get<std::vector<std::string>>();
      }
    } catch (const nlohmann::json::exception& e) {
      return Failf("invalid JSON payload: {}", e.what());
    }
  }
  if (names.empty()) return names;
  std::set<std::string> composeNames;
  // Only services with an image count here; any other name has to be found on the engine side.
  for (const compose::Service& s : compose::ParseServices(st.compose, st.EnvMap())) {
    if (!s.Image.empty()) composeNames.insert(s.Name);
  }
  std::optional<std::set<std::string>> engineNames;
  for (const std::string& n : names) {
    if (composeNames.contains(n)) continue;
    if (!engineNames) {
      // A null known gives an empty set, so every name not found in compose then fails.
      std::vector<std::string> k = known ? known() : std::vector<std::string>{};
      engineNames.emplace(k.begin(), k.end());
    }
    if (!engineNames->contains(n)) return Failf("{} has no service {}", st.name, Quote(n));
  }
  return names;
}

// Service names of the images the stack's backend reports as running. If that lookup fails, no
// names are returned, so requestedServices rejects any name not found in compose.
std::vector<std::string> Server::engineServices(const ContextPtr& ctx, const stack::Stack& st) {
  auto images = backendFor(st)->RunningImages(ctx, st);
  if (!images) return {};
  std::vector<std::string> names;
  for (const auto& img : *images) names.push_back(img.service);
  return names;
}

void Server::stackUp(http::ResponseWriter& w, http::Request& r) {
  lifecycle(w, r, r.PathValue("name"), "up");
}
void Server::stackDown(http::ResponseWriter& w, http::Request& r) {
  lifecycle(w, r, r.PathValue("name"), "down");
}
void Server::stackRestart(http::ResponseWriter& w, http::Request& r) {
  lifecycle(w, r, r.PathValue("name"), "restart");
}
void Server::stackUpdate(http::ResponseWriter& w, http::Request& r) {
  lifecycle(w, r, r.PathValue("name"), "update");
}

// Builds a StackOp and hands it to the runner, whose callback streams the output as it comes. On
// kNone the response has already been written, so nothing more is sent. Refusals map to statuses:
// unknown stack 404, busy or failed preflight 409, a failed pre check through replyErr, a bad
// service list 400, and a failure to start 500.
void Server::lifecycle(http::ResponseWriter& w, http::Request& r, const std::string& name,
                       const std::string& action, const std::function<Status()>& pre) {
  ops::StackOp op;
  op.stack = name;
  op.action = action;
  op.ctx = Context::WithTimeout(Context::Background(), kLifecycleLimit);
  op.pre = pre;
  // A plain up runs without the watch hook: the client waits for its watch.
  op.watchUp = false;
  // A rollback request does not record new rollback targets.
  op.recordRollback = !isRollback(r);
  // The runner resolves services against the stack it loaded, so the body is read inside this
  // callback, and the engine is asked only when a name needs it.
  op.services = [this, &r](const ContextPtr& ctx,
                           const stack::Stack& st) -> Result<std::vector<std::string>> {
    return requestedServices(r, st, [&] { return engineServices(ctx, st); });
  };
  ops::RunResult res =
      runner().Run(op, [&w, &r](const ops::OpStream& stream) { streamOutput(w, stream, r.ctx()); });
  switch (res.refusal) {
    case ops::Refusal::kNone:
      return;
    case ops::Refusal::kNotFound:
      http::Error(w, "Stack not found", 404);
      return;
    case ops::Refusal::kBusy:
      http::Error(w, res.error.message(), 409);
      return;
    case ops::Refusal::kPre:
      replyErr(w, res.error);
      return;
    case ops::Refusal::kPreflight:
      http::Error(w, res.error.message(), 409);
      return;
    case ops::Refusal::kServices:
      http::Error(w, fmt::format("{}", res.error), 400);
      return;
    case ops::Refusal::kNotStarted:
      http::Error(w, fmt::format("{}", res.error), 500);
      return;
  }
}

}  // namespace quorl::daemon
