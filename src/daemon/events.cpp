// The event stream: GET /api/events turns one client's subscription into a
// "text/event-stream" response.
#include "daemon/server.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"
#include "ops/output_buffers.h"

namespace quorl::daemon {

void Server::handleEvents(http::ResponseWriter& w, http::Request& r) {
  if (!w.CanFlush()) {
    http::Error(w, "streaming unsupported", 500);
    return;
  }
  w.headers().Set("Content-Type", "text/event-stream");
  w.headers().Set("Cache-Control", "no-cache");
  w.headers().Set("Connection", "keep-alive");
  auto q = events_.subscribe();
  struct Unsubscribe {
    ops::EventHub& hub;
    std::shared_ptr<ops::EventQueue> q;
    ~Unsubscribe() { hub.unsubscribe(q); }
  } unsubscribe{events_, q};
  const ContextPtr& ctx = r.ctx();
  Context::CallbackId wake = 0;
  if (ctx) wake = ctx->OnDone([q] { q->Wake(); });
  struct RemoveWake {
    const ContextPtr& ctx;
    Context::CallbackId id;
    ~RemoveWake() {
      if (ctx) ctx->RemoveOnDone(id);
    }
  } removeWake{ctx, wake};

  if (!w.Write(": connected\n\n") || !w.Flush()) return;
  // The ping interval runs on the real clock of the wait; every wait that
  // ends without a message before the interval has passed resumes it.
  auto nextPing = std::chrono::steady_clock::now() + config_.eventPing;
  for (;;) {
    auto left = nextPing - std::chrono::steady_clock::now();
    std::string msg;
    switch (q->Next(msg, left)) {
      case ops::EventQueue::Wait::kMessage:
        if (!w.Write("data: " + msg + "\n\n") || !w.Flush()) return;
        break;
      case ops::EventQueue::Wait::kClosed:
      case ops::EventQueue::Wait::kWoken:
        return;
      case ops::EventQueue::Wait::kTimeout:
        if (!w.Write(": ping\n\n") || !w.Flush()) return;
        nextPing = std::chrono::steady_clock::now() + config_.eventPing;
        break;
    }
    if (ctx && ctx->Done()) return;
  }
}

void Server::stackOutput(http::ResponseWriter& w, http::Request& r) {
  w.headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(ops::outputReply(ops::actionOutput().get(r.PathValue("name"))));
}

}  // namespace quorl::daemon
