/*
 * Runs the start-on-boot pass on its own thread: it lists the stacks, waits once for each engine
 * that starts its own stacks, finishes deletes a restart cut short, and brings stacks up or leaves
 * them as the boot policy decides. Each wait and each stack gets its own timeout context under the
 * pass context, which stop cancels; the pass also ends when the stack locks report stopping. The
 * server is marked as booting for the whole pass. Results go to the log, apart from desired-state
 * updates and the clearing of a stale boot failure.
 */
#include "daemon/boot_start.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "daemon/server.h"
#include "ops/op_text.h"
#include "ops/watches.h"

namespace quorl::daemon {
namespace {

constexpr std::string_view kBootAction = "start on boot";

// A duration rounded to whole seconds, in the log's duration form.
std::string wholeSeconds(std::chrono::nanoseconds d) {
  // Adding half a second before truncating rounds to the nearest second, e.g. 1.6 s logs as 2 s
  // and 1.4 s as 1 s.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500));
  return FormatDuration(s);
}

// Trims each line of a note and drops the blank ones.
std::vector<std::string> noteLines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : Split(text, "\n")) {
    std::string_view t = TrimSpace(line);
    if (!t.empty()) lines.emplace_back(t);
  }
  return lines;
}

// Ends a per-stack limit on every way out.
struct CancelAtEnd {
  ContextPtr ctx;
  ~CancelAtEnd() { ctx->Cancel(); }
};

}  // namespace

void logKept(const std::string& name, const std::vector<std::string>& kept,
             const std::vector<std::string>& refused) {
  for (const auto& note : kept) Logf("start-on-boot: {}: {}", name, note);
  for (const auto& text : refused) {
    Logf("start-on-boot: {}: NOT pinned, the address is taken: {}", name, text);
  }
}

// Options that are not set fall back to the shared stack locks, the server's policy and
// server.removeStack with false; clock is dereferenced, so it must be set. The remove lambda holds
// server by reference.
BootStarter::BootStarter(Server& server, BootOptions options)
    : server_(server),
      clock_(*options.clock),
      locks_(options.locks ? *options.locks : ops::stackOps()),
      policy_(options.policy ? options.policy : server.bootPolicy()),
      remove_(options.remove ? options.remove
                             : [&server](const ContextPtr& ctx, const std::string& name) {
                                 return server.removeStack(name, false, ctx);
                               }) {}

void BootStarter::start() {
  // Starting again while a thread is held, finished or not, does nothing.
  if (thread_.joinable()) return;
  thread_ = std::jthread([this] { run(); });
}

void BootStarter::stop() {
  // Cancelling the pass context cuts short any running wait and makes ending() true before the
  // next stack; then stop waits for the thread.
  passCtx_->Cancel();
  if (thread_.joinable()) thread_.join();
}

bool BootStarter::ending() const { return passCtx_->Done() || locks_.stopping(); }

void BootStarter::run() {
  // ClearBooting resets the flag on every return, including early ones.
  server_.setBooting(true);
  struct ClearBooting {
    Server& s;
    ~ClearBooting() { s.setBooting(false); }
  } clear{server_};

  auto listed = server_.manager().List();
  if (!listed) {
    Logf("start-on-boot: list stacks: {}", listed.error());
    return;
  }
  // Asked once per pass, since the default check creates the marker and a later call would report
  // false.
  const bool booted = policy_->hostBooted();

  // Stacks whose engine starts its own stacks at boot come last, so that
  // start has been awaited before any of them is looked at.
  struct Entry {
    stack::Stack st;
    engine::BackendPtr backend;
    bool settles;
  };
  std::vector<Entry> entries;
  for (stack::Stack& st : *listed) {
    engine::BackendPtr b = server_.backendFor(st);
    bool settles = dynamic_cast<engine::BootSettler*>(b.get()) != nullptr;
    entries.push_back({std::move(st), std::move(b), settles});
  }
  // stable_partition keeps the listed order within each group.
  std::stable_partition(entries.begin(), entries.end(), [](const Entry& e) { return !e.settles; });

  std::set<std::string> settled;
  for (const Entry& e : entries) {
    if (ending()) return;
    settleBoot(*e.backend, e.st.EngineName(), settled);
    // A stack without state is neither started nor deleted.
    if (!e.st.state) continue;
    const std::string& desired = e.st.state->desired_state;
    if (desired == "deleting") {
      finishDelete(e.st.name);
      continue;
    }
    if (desired != "running" && desired != "stopped") continue;
    bootStack(e.st.name, desired, booted);
  }
}

void BootStarter::settleBoot(engine::Backend& backend, const std::string& engineName,
                             std::set<std::string>& settled) {
  auto* settler = dynamic_cast<engine::BootSettler*>(&backend);
  if (settler == nullptr) return;
  // insert reports false for an engine already waited on, so each engine waits at most once per
  // pass, even after a failed wait.
  if (!settled.insert(engineName).second) return;
  ContextPtr ctx = Context::WithTimeout(passCtx_, kSettleLimit, clock_);
  CancelAtEnd end{ctx};
  const auto began = clock_.Steady();
  Status s = settler->BootSettle(ctx);
  const auto took = clock_.Steady() - began;
  // A failed or timed-out wait is only logged and the pass goes on; waits shorter than a second
  // are not logged.
  if (!s) {
    Logf("start-on-boot: {}: still starting its own stacks after {}, going on: {}", engineName,
         wholeSeconds(took), s.error());
  } else if (took >= std::chrono::seconds(1)) {
    Logf("start-on-boot: {}: waited {} for its own boot start", engineName, wholeSeconds(took));
  }
}

void BootStarter::finishDelete(const std::string& name) {
  // An empty hold means another operation has the stack, so the delete is skipped for this pass.
  ops::StackHold hold = locks_.lockStackAs(name, "deleting");
  if (!hold) return;
  ContextPtr ctx = Context::WithTimeout(passCtx_, kStackLimit, clock_);
  CancelAtEnd end{ctx};
  RemoveOutcome out = remove_(ctx, name);
  if (out.code != 0) {
    Logf("start-on-boot: {}: finishing its delete: {}", name, out.message);
  } else {
    Logf(
        "start-on-boot: {}: finished a delete that a restart cut short (its app data, if any, "
        "is kept)",
        name);
  }
}

void BootStarter::keepAndLog(const ContextPtr& ctx, const stack::Stack& st) {
  std::string note = server_.addresses().Keep(ctx, st);
  logKept(st.name, noteLines(note), {});
}

void BootStarter::bootStack(const std::string& name, const std::string& desired, bool booted) {
  auto loaded = server_.manager().Get(name);
  if (!loaded) {
    Logf("start-on-boot: load {}: {}", name, loaded.error());
    return;
  }
  stack::Stack& st = *loaded;
  engine::BackendPtr backend = server_.backendFor(st);
  const auto policies = policy_->bootRestarts(st, *backend);
  if (!policy_->bootStart(desired, policies, booted)) {
    // Only right after a host boot is a running stack with all-no policies turned to stopped;
    // otherwise it is just skipped with its desired state as it was.
    if (booted && desired == "running") {
      Logf("start-on-boot: {}: not started, its restart policy is no", name);
      if (auto s = server_.manager().SetDesiredState(name, "stopped"); !s) {
        Logf("start-on-boot: {}: {}", name, s.error());
      }
    }
    return;
  }
  // Reaching here with desired stopped means bootStart saw a fresh boot and an always policy, so
  // the desired state becomes running before the up.
  if (desired == "stopped") {
    Logf("start-on-boot: {}: stopped, but its restart policy is always", name);
    auto s = server_.manager().UpdateState(
        name, [](std::optional<stack::State> cur) -> std::optional<stack::State> {
          if (!cur) return std::nullopt;
          cur->desired_state = "running";
          return cur;
        });
    if (!s) Logf("start-on-boot: {}: {}", name, s.error());
  }

  ContextPtr ctx = Context::WithTimeout(passCtx_, kStackLimit, clock_);
  CancelAtEnd end{ctx};
  auto status = backend->Status(ctx, st);
  // A stack already running is not brought up again: a failure left by an earlier boot start is
  // cleared, and its addresses are kept and logged.
  if (status && status->state == "running") {
    if (st.state && st.state->last_failure && st.state->last_failure->action == kBootAction) {
      auto s = server_.manager().UpdateState(
          name, [](std::optional<stack::State> cur) -> std::optional<stack::State> {
            // Checked again inside the update, since the state may have changed after it was
            // loaded.
            if (!cur || !cur->last_failure || cur->last_failure->action != kBootAction) {
              return std::nullopt;
            }
            cur->last_failure.reset();
            return cur;
          });
      if (!s) Logf("start-on-boot: {}: {}", name, s.error());
    }
    keepAndLog(ctx, st);
    return;
  }

  ops::StackOp op;
  op.stack = name;
  op.action = "up";
  op.label = std::string(kBootAction);
  // The runner ends its own context; ctx stays for the look afterwards.
  op.ctx = Context::WithCancel(ctx);
  op.applyPending = false;  // saved changes wait for the user's next up
  op.kept = [&name](const std::string& note) { logKept(name, noteLines(note), {}); };
  ops::ErrorWatch watch;
  // The reader drains the recorded output in 4 KiB reads into the error watch until a read fails
  // or returns zero, then closes the stream.
  ops::RunResult res = server_.runner(&locks_).Run(op, [&watch](const ops::OpStream& recorded) {
    std::string buf(4096, '\0');
    for (;;) {
      auto n = recorded->Read(std::span<char>(buf.data(), buf.size()));
      if (!n || *n == 0) break;
      watch.Write(std::string_view(buf.data(), *n));
    }
    recorded->Close();
  });
  if (!res) {
    // A busy refusal means another operation holds the stack and is not logged.
    if (res.refusal != ops::Refusal::kBusy) Logf("start-on-boot: up {}: {}", name, res.error);
    return;
  }

  auto after = backend->Status(ctx, st);
  const std::string state = after ? after->state : "unknown";
  // Read before the cancel below, so that running out of the stack's time is told apart from this
  // cancel.
  const bool ranOut = ctx->Err() && ctx->Err()->Is(ErrorKind::kDeadlineExceeded);
  ctx->Cancel();
  // Errors seen in the output take precedence over a timeout and over the final state.
  if (watch.seen()) {
    Logf("start-on-boot: {} did not come up: {}", name, watch.Message());
  } else if (ranOut) {
    Logf("start-on-boot: {}: gave up after 10m (now {})", name, state);
  } else if (state != "running") {
    Logf("start-on-boot: {} is {} after its bring-up", name, state);
  } else {
    Logf("start-on-boot: brought up {}", name);
  }
}

}  // namespace quorl::daemon
