/*
 * Runs one stack operation from start to end. It loads the stack, then adopts or takes its lock,
 * which restarts the stack's output buffer. It then runs the caller's step, the pre-flight address
 * checks for starting actions, and the engine call chosen by action. The resulting stream is
 * wrapped with the notes, the kept-address step, the caller's wrapper and the outcome record
 * before it goes to relay. A refusal before the engine starts comes back as a RunResult, and once
 * the lock is held it is also written into the output buffer. The hold and the context cancel are
 * locals, so both end when Run returns.
 */
#include "ops/runner.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "ops/address_plan.h"
#include "ops/fleet_results.h"
#include "ops/health_watch.h"
#include "ops/op_text.h"
#include "ops/outcomes.h"
#include "ops/output_buffers.h"
#include "ops/stack_locks.h"
#include "ops/update_start.h"
#include "stack/manager.h"

namespace quorl::ops {

std::string DesiredStateAfter(std::string_view action) {
  // update and installing return "", so their desired state is left as it is.
  if (action == "up" || action == "restart") return "running";
  if (action == "down") return "stopped";
  return "";
}

namespace {
RunResult refused(Refusal why, Error e) { return RunResult{why, std::move(e)}; }
}  // namespace

RunResult Runner::Run(const StackOp& op, const std::function<void(const OpStream&)>& relay) {
  const std::string& name = op.stack;
  const std::string& label = op.label.empty() ? op.action : op.label;
  StackHold hold;
  if (op.held) hold = std::move(*op.held);
  auto st = p_.manager->Get(name);
  // This refusal comes before the lock is taken, so nothing is written into the output buffer.
  if (!st) return refused(Refusal::kNotFound, st.error());
  if (!hold) hold = p_.locks->lockStackAs(name, op.action);
  // The busy text is built from the record of the operation that holds the stack.
  if (!hold) return refused(Refusal::kBusy, Error(p_.locks->anotherOperation(name)));
  // Declared after the hold: the context ends before the lock is released.
  struct CancelAtEnd {
    ContextPtr c;
    ~CancelAtEnd() { c->Cancel(); }
  } cancelAtEnd{op.ctx};
  // The output buffer was restarted for this operation: a refusal from here
  // on is written into it, so the stack's output says why nothing ran.
  auto refuse = [&](Refusal why, Error e) {
    WriteRefusal(name, label, e.message());
    return refused(why, std::move(e));
  };
  if (op.pre) {
    if (auto s = op.pre(); !s) return refuse(Refusal::kPre, s.error());
  }
  // The sequence is taken before the stack is reloaded and before the engine runs. Any save marked
  // after this point stays pending when this run clears pending services.
  const std::uint64_t seq = p_.outcomes->marks().now();
  st = p_.manager->Get(name);  // the caller's step may have changed it
  if (!st) return refuse(Refusal::kNotFound, Error("Stack not found", ErrorKind::kNotFound));
  const ContextPtr& ctx = op.ctx;
  Logf("{} {} ({})", label, name, st->EngineName());

  const bool install = op.action == "installing";
  const bool up = op.action == "up", update = op.action == "update";
  // Only actions that start containers get the address pre-flight; down and restart skip it.
  if (up || update || install) {
    std::vector<std::string> problems = p_.addresses->Preflight(ctx, *st);
    if (!problems.empty()) {
      std::string head = install ? "pre-flight failed (stack saved, not started):\n  "
                                 : "pre-flight failed:\n  ";
      return refuse(Refusal::kPreflight,
                    Error(head + Join(problems, "\n  "), ErrorKind::kConflict));
    }
  }

  engine::BackendPtr backend = p_.backendFor(*st);
  std::string note;
  // The default failure covers an action that matches no branch. It leads to kNotStarted, or to a
  // recorded failure when recordStartFailure is set.
  Result<OpStream> started = Fail("unknown action " + Quote(op.action));
  if (up) {
    note = p_.addresses->Choose(ctx, *st);
    std::vector<std::string> pending;
    if (op.applyPending) pending = p_.outcomes->pendingFor(*st);
    auto* recreator = dynamic_cast<engine::Recreator*>(backend.get());
    // A recreate runs only when the backend is a Recreator and something is pending; otherwise a
    // plain Up runs, and the pending list stays as it is.
    if (recreator != nullptr && !pending.empty()) {
      auto pipe = recreator->Recreate(p_.locks->watchable(ctx, name), *st, pending);
      if (pipe) {
        started = p_.outcomes->clearPendingAfter(name, pending, seq, fromPipe(*pipe));
      } else {
        started = Fail(pipe.error());
      }
    } else {
      auto pipe = backend->Up(op.watchUp ? p_.locks->watchable(ctx, name) : ctx, *st);
      started = pipe ? Result<OpStream>(fromPipe(*pipe)) : Fail(pipe.error());
    }
  } else if (install) {
    // The first start of an installed stack: the engine's own watch of it
    // when it has one, under the hook that lets a newer operation take over.
    note = p_.addresses->Choose(ctx, *st);
    ContextPtr watched = p_.locks->watchable(ctx, name);
    auto* watcher = dynamic_cast<engine::InstallWatcher*>(backend.get());
    // An engine without its own install watch gets a plain Up, still under the watchable context.
    auto pipe = watcher != nullptr ? watcher->UpWatched(watched, *st) : backend->Up(watched, *st);
    started = pipe ? Result<OpStream>(fromPipe(*pipe)) : Fail(pipe.error());
  } else if (op.action == "down" || op.action == "restart") {
    auto pipe = op.action == "down" ? backend->Down(ctx, *st) : backend->Restart(ctx, *st);
    started = pipe ? Result<OpStream>(fromPipe(*pipe)) : Fail(pipe.error());
  } else if (update) {
    std::vector<std::string> services;
    if (op.services) {
      auto named = op.services(ctx, *st);
      if (!named) return refuse(Refusal::kServices, named.error());
      services = std::move(*named);
    }
    // The update start receives seq so that it can compare marks in the same way.
    started = p_.updates->Start(*backend, ctx, *st, seq, services, op.recordRollback);
  }
  OpStream stream;
  if (started) {
    stream = std::move(*started);
  } else if (op.recordStartFailure) {
    stream = textStream(fmt::format("[error] {}\n", started.error()));
  } else {
    return refuse(Refusal::kNotStarted, started.error());
  }

  if (!note.empty()) stream = prependText(note, stream);
  // Both calls prepend, so front ends up before note: the stream reads front, then note, then the
  // engine's output.
  if (!op.front.empty()) stream = prependText(op.front, stream);
  // down skips the kept-address step. The callback captures a copy of the stack and the address
  // pointer, not this.
  if (op.action != "down") {
    stack::Stack loaded = *st;
    AddressPlan* addresses = p_.addresses;
    auto kept = op.kept;
    stream = thenReader(stream, [addresses, ctx, loaded, kept] {
      std::string n = addresses->Keep(ctx, loaded);
      if (kept) kept(n);
      return n;
    });
  }
  if (op.after) stream = op.after(stream);
  // The outcome record wraps last, so the output buffer and the failure watch see every byte,
  // including the notes. Its end work runs after the kept-address step.
  stream = p_.outcomes->record(name, label, stream);
  // A stack folder made by hand has no engine yet: it ran on the default one,
  // which from now on is its own.
  if (st->EngineName().empty() && p_.defaultEngine) {
    if (std::string eng = p_.defaultEngine(); !eng.empty()) {
      if (auto s = p_.manager->SetEngine(name, eng); !s) {
        Logf("{} {}: record engine {}: {}", label, name, eng, s.error());
      }
    }
  }
  if (std::string desired = DesiredStateAfter(op.action); !desired.empty()) {
    if (auto s = p_.manager->SetDesiredState(name, desired); !s) {
      Logf("{} {}: persist desired_state: {}", label, name, s.error());
    }
  }
  // Health is reset before the stream is relayed, and fleet results are dropped only after relay
  // has read the stream to its end.
  p_.health->Reset(name);
  relay(stream);
  if (up || update || install) p_.fleet->Forget(name);
  return RunResult{};
}

}  // namespace quorl::ops
