#include "daemon/stack_exec.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "auth/guards.h"
#include "base/log.h"
#include "base/text.h"
#include "daemon/server.h"
#include "daemon/shutdown.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"
#include "http/websocket.h"

namespace quorl::daemon {
namespace {

constexpr std::size_t kQueueChunks = 256;
constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kHeadBytes = 512;
constexpr std::size_t kMaxClientMessage = 65536;
constexpr auto kSendLimit = std::chrono::seconds(60);
constexpr auto kNoShellSendLimit = std::chrono::seconds(10);
constexpr int kCloseNoShell = 4001;
constexpr int kCloseStale = 4002;
constexpr char kNoShellText[] =
    "\r\nThis image has no shell, so there is nothing to open here.\r\n";

// Session output on its way to the client: room for a fixed number of chunks;
// an offer never waits (a full queue refuses), a take waits for a chunk or
// the close.
class OutputQueue {
 public:
  bool offer(std::string chunk) {
    std::lock_guard lock(mu_);
    if (chunks_.size() >= kQueueChunks) return false;
    chunks_.push_back(std::move(chunk));
    cv_.notify_one();
    return true;
  }
  // The next chunk; none once the queue is closed and drained.
  std::optional<std::string> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !chunks_.empty() || closed_; });
    if (chunks_.empty()) return std::nullopt;
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    return c;
  }
  bool empty() {
    std::lock_guard lock(mu_);
    return chunks_.empty();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  bool closed_ = false;
};

// Runs send under a limit: when it has not returned in time the connection
// is dropped, which makes the send fail.
Status sendWithin(http::WebSocket& ws, Clock& clock, Clock::Duration limit,
                  const std::function<Status()>& send) {
  auto deadline = Context::WithTimeout(Context::Background(), limit, clock);
  auto id = deadline->OnDone([&ws] { ws.Abort(); });
  Status st = send();
  deadline->RemoveOnDone(id);
  deadline->Cancel();
  return st;
}

// One open terminal: the session, the socket and the hand-over between the
// reader and writer threads.
struct Terminal {
  Terminal(std::shared_ptr<engine::ExecSession> s, http::WebSocket& w, std::string c, Clock& cl)
      : session(std::move(s)), ws(w), container(std::move(c)), clock(cl) {}

  std::shared_ptr<engine::ExecSession> session;
  http::WebSocket& ws;
  std::string container;
  Clock& clock;
  OutputQueue queue;
  std::atomic<std::int64_t> dropped{0};
  std::atomic<bool> noShell{false};

  void readLoop() {
    const auto start = std::chrono::steady_clock::now();
    std::string head;
    std::int64_t total = 0;
    std::vector<char> buf(kReadChunk);
    Error end;
    for (;;) {
      auto n = session->Read(buf);
      if (!n) {
        end = n.error();
        break;
      }
      if (*n == 0) continue;
      total += static_cast<std::int64_t>(*n);
      if (head.size() < kHeadBytes) head.append(buf.data(), std::min(*n, kHeadBytes - head.size()));
      if (!queue.offer(std::string(buf.data(), *n))) {
        dropped.fetch_add(static_cast<std::int64_t>(*n));
      }
    }
    Logf("exec {}: session ended after {} bytes: {}", container, total, end.message());
    noShell.store(noShellOutput(head, total, std::chrono::steady_clock::now() - start));
    queue.close();
  }

  void writeLoop() {
    bool failed = false;
    while (auto chunk = queue.take()) {
      if (!sendWithin(ws, clock, kSendLimit, [&] { return ws.WriteBinary(*chunk); })) {
        failed = true;
        break;
      }
      if (!queue.empty()) continue;
      const std::int64_t lost = dropped.exchange(0);
      if (lost > 0 &&
          !sendWithin(ws, clock, kSendLimit, [&] { return ws.WriteBinary(dropNotice(lost)); })) {
        failed = true;
        break;
      }
    }
    // The flag is stored before the queue closes; after an early end the
    // reader may still be running, and then it is not set.
    if (!failed && noShell.load()) {
      (void)sendWithin(ws, clock, kNoShellSendLimit, [&]() -> Status {
        if (auto st = ws.WriteText(kNoShellText); !st) return st;
        return ws.Close(kCloseNoShell, "no shell");
      });
    }
    (void)session->Close();
    ws.Abort();
  }
};

// {"Cols": c, "Rows": r} with member names in any letter case; nothing when
// the text is not such an object with integer values.
std::optional<std::pair<std::int64_t, std::int64_t>> parseSize(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  std::int64_t cols = 0, rows = 0;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string key = ToLower(it.key());
    if (key != "cols" && key != "rows") continue;
    if (!it->is_number_integer()) return std::nullopt;
    (key == "cols" ? cols : rows) = it->get<std::int64_t>();
  }
  return std::make_pair(cols, rows);
}

// A session that could not be opened: the error, then either the stale
// service's close or a hint.
void execFailed(http::WebSocket& ws, const ExecHooks& hooks, const ContextPtr& ctx,
                const Error& err) {
  (void)ws.WriteText(fmt::format("exec failed: {}\r\n", err.message()));
  std::string stale = staleService(hooks, ctx, err);
  if (!stale.empty()) {
    if (hooks.wakeConditions) hooks.wakeConditions();
    (void)ws.Close(kCloseStale, closeReason(stale));
    return;
  }
  (void)ws.WriteText(execHint(hooks, ctx, err));
}

// The check's result when err reads like the stale service and the check
// exists and warns.
std::optional<StaleCheck> staleWarning(const ExecHooks& hooks, const ContextPtr& ctx,
                                       const Error& err) {
  if (err.message().find("no such file or directory") == std::string::npos) return std::nullopt;
  if (!hooks.podmanStale) return std::nullopt;
  StaleCheck c = hooks.podmanStale(ctx);
  if (!c.found || c.status != "warn") return std::nullopt;
  return c;
}

}  // namespace

bool noShellOutput(std::string_view head, std::int64_t total, Clock::Duration elapsed) {
  if (elapsed > std::chrono::seconds(5) || total > 1024) return false;
  const std::string h = ToLower(head);
  if (h.find("not found") == std::string::npos) return false;
  return h.find("executable") != std::string::npos || h.find("/bin/sh") != std::string::npos;
}

std::string staleService(const ExecHooks& hooks, const ContextPtr& ctx, const Error& err) {
  auto c = staleWarning(hooks, ctx, err);
  return c ? c->detail : "";
}

std::string execHint(const ExecHooks& hooks, const ContextPtr& ctx, const Error& err) {
  auto c = staleWarning(hooks, ctx, err);
  if (!c) return "";
  return "\r\npodman's API service is out of date: " + c->detail + ".\r\nFix, as root:\r\n  " +
         ReplaceAll(c->fix, "\n", "\r\n  ") + "\r\n";
}

std::string closeReason(std::string_view text) {
  if (text.size() <= 120) return std::string(text);
  // A close reason must be valid UTF-8 or the browser fails the connection:
  // never end the cut inside a character.
  std::size_t cut = 117;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

std::string dropNotice(std::int64_t dropped) {
  return fmt::format(
      "\r\n\x1b[33m[quorl: output too fast to stream -- {:.1f} MB skipped]\x1b[0m\r\n",
      static_cast<double>(dropped) / 1048576.0);
}

void stackExec(Server& s, http::ResponseWriter& w, http::Request& r, const std::string& name) {
  const std::string container = r.query().Get("container");
  if (container.empty()) {
    http::Error(w, "container required", 400);
    return;
  }
  auto st = s.manager().Get(name);
  if (!st) {
    http::Error(w, "Stack not found", 404);
    return;
  }
  engine::BackendPtr backend = s.backendFor(*st);
  auto status = backend->Status(r.ctx(), *st);
  if (!status) {
    http::Error(w, "cannot list this stack's containers", 500);
    return;
  }
  bool member = false;
  for (const auto& c : status->containers.value_or(std::vector<engine::ContainerStatus>{})) {
    if (c.name == container) member = true;
  }
  if (!member) {
    http::Error(w, fmt::format("no container {} in stack {}", container, st->name), 403);
    return;
  }

  http::UpgradeOptions opts;
  opts.maxMessageSize = kMaxClientMessage;
  opts.checkOrigin = [](const http::Request& req) { return auth::sameOrigin(req); };
  // A browser that stopped reading is dropped rather than waited for.
  opts.writeTimeout = std::chrono::seconds(30);
  auto ws = http::Upgrade(w, r, opts);
  if (!ws) return;

  const ExecHooks& hooks = s.execHooks();
  // The shell outlives the request's own context only as long as the socket
  // is open; the socket's end closes it.
  auto session = backend->Exec(Context::Background(), {.container = container, .cmd = {}});
  if (!session) {
    execFailed(**ws, hooks, r.ctx(), session.error());
    return;
  }
  std::function<void()> untrack;
  if (hooks.trackShell) untrack = hooks.trackShell(*session);

  Terminal term(*session, **ws, container, *hooks.clock);
  // The socket was taken over from the server, so only the request's context
  // tells that its session was ended (sign-out, password change): the
  // terminal goes with it.
  struct Target {
    std::mutex mu;  // guards ws, which is cleared before the socket goes
    http::WebSocket* ws;
  };
  auto target = std::make_shared<Target>();
  target->ws = ws->get();
  Context::CallbackId endWithSession = 0;
  if (r.ctx()) {
    endWithSession = r.ctx()->OnDone([target] {
      std::lock_guard lock(target->mu);
      if (target->ws) target->ws->Abort();
    });
  }
  struct Forget {
    const ContextPtr& ctx;
    Context::CallbackId id;
    std::shared_ptr<Target> target;
    ~Forget() {
      if (ctx) ctx->RemoveOnDone(id);
      std::lock_guard lock(target->mu);
      target->ws = nullptr;
    }
  } forget{r.ctx(), endWithSession, target};
  {
    std::jthread reader([&term] { term.readLoop(); });
    std::jthread writer([&term] { term.writeLoop(); });
    for (;;) {
      auto msg = (*ws)->Read();
      if (!msg) break;
      const std::string& data = msg->data;
      if (data.empty()) continue;
      if (data[0] == '0') {
        (void)term.session->Write(std::string_view(data).substr(1));
      } else if (data[0] == '1') {
        if (auto size = parseSize(std::string_view(data).substr(1))) {
          (void)term.session->Resize(size->first, size->second);
        }
      }
    }
    // The client is gone (or the writer closed the socket): end the session,
    // which ends the reader and, through the closed queue, the writer.
    (void)term.session->Close();
    (*ws)->Abort();
  }
  if (untrack) untrack();
}

}  // namespace quorl::daemon
