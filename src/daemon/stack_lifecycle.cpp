// The lifecycle route: up, down, restart and update of one stack under the
// stack operation contract (lock, busy record, output buffer, desired state
// written before the first byte, engine operation on a context of its own,
// outcome recorded, stream relayed).
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "compose/services.h"
#include "daemon/replies.h"
#include "daemon/server.h"
#include "daemon/stack_neighbours.h"
#include "daemon/stack_routes.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"
#include "ops/op_text.h"
#include "ops/output_buffers.h"
#include "ops/stack_locks.h"

namespace quorl::daemon {

namespace {

constexpr auto kLifecycleLimit = std::chrono::seconds(600);
constexpr std::size_t kBodyLimit = 1 << 20;

std::string desiredFor(const std::string& action) {
  if (action == "up" || action == "restart") return "running";
  if (action == "down") return "stopped";
  return "";
}

}  // namespace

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
  for (const compose::Service& s : compose::ParseServices(st.compose, st.EnvMap())) {
    if (!s.Image.empty()) composeNames.insert(s.Name);
  }
  std::optional<std::set<std::string>> engineNames;
  for (const std::string& n : names) {
    if (composeNames.contains(n)) continue;
    if (!engineNames) {
      std::vector<std::string> k = known ? known() : std::vector<std::string>{};
      engineNames.emplace(k.begin(), k.end());
    }
    if (!engineNames->contains(n)) return Failf("{} has no service {}", st.name, Quote(n));
  }
  return names;
}

std::vector<std::string> Server::engineServices(const ContextPtr& ctx, const stack::Stack& st) {
  auto images = backendFor(st)->RunningImages(ctx, st);
  if (!images) return {};
  std::vector<std::string> names;
  for (const auto& img : *images) names.push_back(img.service);
  return names;
}

std::string Server::chooseAddresses(const ContextPtr&, const stack::Stack&) { return ""; }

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

void Server::lifecycle(http::ResponseWriter& w, http::Request& r, const std::string& name,
                       const std::string& action, const std::function<Status()>& pre) {
  auto st = manager().Get(name);
  if (!st) {
    http::Error(w, "Stack not found", 404);
    return;
  }
  ops::StackHold hold = ops::stackOps().lockStackAs(name, action);
  if (!hold) {
    http::Error(w, ops::stackOps().anotherOperation(name), 409);
    return;
  }
  // The output buffer was restarted for this operation: a refusal from here
  // on is written into it, so the stack's output says why nothing ran.
  auto refuse = [&](const Error& e) {
    ops::actionOutput().current(name, action)->Write(fmt::format("[error] {}\n", e));
    replyErr(w, e);
  };
  if (pre) {
    if (auto s = pre(); !s) {
      refuse(s.error());
      return;
    }
  }
  const std::uint64_t seq = pending().now();
  st = manager().Get(name);
  if (!st) {
    refuse(httpError(404, "Stack not found"));
    return;
  }
  ContextPtr ctx = Context::WithTimeout(Context::Background(), kLifecycleLimit);
  // Declared after the hold: the context ends before the lock is released.
  struct CancelAtEnd {
    ContextPtr c;
    ~CancelAtEnd() { c->Cancel(); }
  } cancelAtEnd{ctx};
  Logf("{} {} ({})", action, name, st->EngineName());

  std::shared_ptr<StackNeighbours> nb = stackNeighbours();
  if (action == "up" || action == "update") {
    std::vector<std::string> problems = nb->preflight(ctx, *st);
    if (!problems.empty()) {
      refuse(httpError(409, "pre-flight failed:\n  " + Join(problems, "\n  ")));
      return;
    }
  }

  engine::BackendPtr backend = backendFor(*st);
  ops::OpStream stream;
  std::string note;
  if (action == "up") {
    note = chooseAddresses(ctx, *st);
    std::vector<std::string> pendingSvcs = pendingFor(*st);
    auto* recreator = dynamic_cast<engine::Recreator*>(backend.get());
    if (recreator != nullptr && !pendingSvcs.empty()) {
      auto pipe = recreator->Recreate(ops::stackOps().watchable(ctx, name), *st, pendingSvcs);
      if (!pipe) {
        refuse(httpError(500, fmt::format("{}", pipe.error())));
        return;
      }
      stream = clearPendingAfter(name, pendingSvcs, seq, ops::fromPipe(*pipe));
    } else {
      auto pipe = backend->Up(ctx, *st);
      if (!pipe) {
        refuse(httpError(500, fmt::format("{}", pipe.error())));
        return;
      }
      stream = ops::fromPipe(*pipe);
    }
  } else if (action == "down" || action == "restart") {
    auto pipe = action == "down" ? backend->Down(ctx, *st) : backend->Restart(ctx, *st);
    if (!pipe) {
      refuse(httpError(500, fmt::format("{}", pipe.error())));
      return;
    }
    stream = ops::fromPipe(*pipe);
  } else {
    const stack::Stack& loaded = *st;
    auto services = requestedServices(r, loaded, [&] { return engineServices(ctx, loaded); });
    if (!services) {
      refuse(httpError(400, fmt::format("{}", services.error())));
      return;
    }
    auto s = nb->updateStream(*this, ctx, loaded, seq, *services, !isRollback(r));
    if (!s) {
      refuse(httpError(500, fmt::format("{}", s.error())));
      return;
    }
    stream = *s;
  }

  if (!note.empty()) stream = ops::prependText(note, stream);
  if (action != "down") {
    stack::Stack loaded = *st;
    stream = ops::thenReader(stream, [nb, ctx, loaded] { return nb->keepAddresses(ctx, loaded); });
  }
  stream = recordOutcome(name, action, stream);
  if (std::string desired = desiredFor(action); !desired.empty()) {
    if (auto s = manager().SetDesiredState(name, desired); !s) {
      Logf("{} {}: persist desired_state: {}", action, name, s.error());
    }
  }
  nb->healthReset(name);
  streamOutput(w, stream, r.ctx());
  if (action == "up" || action == "update") nb->fleetForget(name);
}

}  // namespace quorl::daemon
