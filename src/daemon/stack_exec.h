// The interactive shell route: GET /api/stacks/<name>/exec?container=<c>
// upgrades to a WebSocket joined to a terminal the stack's engine opens.
// Per terminal the request's thread feeds client input to the session, a
// reader thread copies session output into a bounded queue (dropping what
// does not fit) and a writer thread sends the queue to the client; all three
// end before the handler returns. The hooks are set once at start-up and
// read by every request thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "engine/backend.h"

namespace quorl::http {
class Request;
class ResponseWriter;
}  // namespace quorl::http

namespace quorl::daemon {

class Server;

// The outcome of the host check "podman-stale".
struct StaleCheck {
  bool found = false;  // whether the host has such a check
  std::string status;  // "ok", "warn", ...
  std::string detail;
  std::string fix;  // the command that fixes it
};

// What the route needs from areas built elsewhere; the server holds them
// (Server::execHooks), set before it serves.
struct ExecHooks {
  // Registers an open terminal for the shutdown; answers the function that
  // removes it again. Default: the shutdown's trackShell. Null: untracked.
  std::function<std::function<void()>(std::shared_ptr<engine::ExecSession>)> trackShell;
  // Runs the host check "podman-stale" for the engine list ["podman"].
  // Null: the host has no such check.
  std::function<StaleCheck(const ContextPtr&)> podmanStale;
  // Wakes the host-conditions loop without waiting. Null: nothing to wake.
  std::function<void()> wakeConditions;
  // Times the writer's send limits.
  Clock* clock = &RealClock();
};

// The route, handed over by the stack route dispatcher.
void stackExec(Server& s, http::ResponseWriter& w, http::Request& r, const std::string& name);

// Whether a session that ended looks like a container without a shell: it
// lasted at most 5 s, printed at most 1024 bytes, and its first output says
// "not found" together with "executable" or "/bin/sh".
bool noShellOutput(std::string_view head, std::int64_t total, Clock::Duration elapsed);

// The check's detail when err reads like podman's stale API service ("no
// such file or directory") and the check warns; "" otherwise.
std::string staleService(const ExecHooks& hooks, const ContextPtr& ctx, const Error& err);
// The hint for a failing exec when the check warns, with its fix; "" when
// the check does not warn.
std::string execHint(const ExecHooks& hooks, const ContextPtr& ctx, const Error& err);

// The 4002 close reason: text itself up to 120 bytes, else its first 117
// bytes, cut back to a character boundary, followed by "...".
std::string closeReason(std::string_view text);

// "\r\n" ESC "[33m[quorl: output too fast to stream -- 0.5 MB skipped]" ESC
// "[0m\r\n" for 524288 dropped bytes.
std::string dropNotice(std::int64_t dropped);

}  // namespace quorl::daemon
