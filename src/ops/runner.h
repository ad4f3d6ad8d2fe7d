// The stack-operation runner: the one sequence every operation that changes
// what runs for a stack goes through (the lifecycle routes, the detached
// start, start on boot, and later install, rollback, recovery and fleet
// runs): load the stack, take its lock under the action's name (busy record,
// output buffer, "stack-busy" event), the caller's own step, the pending-mark
// sequence, the checks before a start, the engine call, the address notes,
// the outcome record, the desired state, the health reset, the caller's relay
// of the stream, the fleet result, and the release. A Runner is a handful of
// references made per run by its owner (the server); Run blocks the calling
// thread until the stream has been relayed to its end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/backend.h"
#include "ops/op_stream.h"

namespace quorl::stack {
class Manager;
struct Stack;
}  // namespace quorl::stack

namespace quorl::ops {

class AddressPlan;
class FleetResults;
class HealthWatch;
class OpLocks;
class Outcomes;
class StackHold;
class UpdateStart;

// One operation on one stack.
struct StackOp {
  std::string stack;   // the stack's name
  // "up", "down", "restart", "update" or "installing" (the first start of a
  // just installed stack, watched when the engine can): the lock's and busy
  // record's name
  std::string action;
  std::string label;   // the action recorded with the outcome; action when empty
  // The operation's context, with its time limit; the runner cancels it when
  // the operation ends, before the lock is released.
  ContextPtr ctx;
  // Runs once the lock is held (a rollback's own step); its error refuses.
  std::function<Status()> pre;
  // update: the services to update (all when empty) of the freshly loaded
  // stack; an error refuses (kServices).
  std::function<Result<std::vector<std::string>>(const ContextPtr&, const stack::Stack&)> services;
  bool recordRollback = true;  // update: record rollback images (false for a rollback)
  // up: whether the stack's pending services are recreated (their saved
  // changes applied, their marks cleared) when the engine can; otherwise a
  // plain Up, which leaves them pending.
  bool applyPending = true;
  // up: whether a plain Up (no pending services to recreate) runs under the
  // watchable context, so that a newer operation may take over its watch.
  bool watchUp = true;
  // An engine operation that does not start: true records it as the stack's
  // last failure through the stream ("[error] ..."), false refuses
  // (kNotStarted) after writing the line into the stack's output buffer.
  bool recordStartFailure = false;
  // A lock the caller already took with lockStackAs under action (a route
  // that answers before the operation runs on a thread of its own); the
  // runner takes it over instead of locking and releases it at the end.
  std::shared_ptr<StackHold> held;
  // Told the kept-address note before it is appended to the stream.
  std::function<void(const std::string& note)> kept;
  // Served in front of everything else of the stream (an install's notes).
  std::string front;
  // Wraps the stream after the kept-address note, before the outcome record
  // (an install's name line).
  std::function<OpStream(OpStream)> after;
};

// Why an operation did not run.
enum class Refusal {
  kNone,
  kNotFound,    // the stack could not be loaded (before or after the lock)
  kBusy,        // another operation holds the stack (error: the busy text)
  kPre,         // the caller's step failed (error: its error)
  kPreflight,   // error: "pre-flight failed:\n  " + problems
  kServices,    // the update's services are refused
  kNotStarted,  // the engine operation did not start
};

struct RunResult {
  Refusal refusal = Refusal::kNone;
  Error error;  // set with a refusal
  explicit operator bool() const { return refusal == Refusal::kNone; }
};

// The desired state an action leaves ("" for none: update).
std::string DesiredStateAfter(std::string_view action);

class Runner {
 public:
  // Everything is owned by the caller and outlives the run.
  struct Parts {
    stack::Manager* manager = nullptr;
    OpLocks* locks = nullptr;
    Outcomes* outcomes = nullptr;
    std::function<engine::BackendPtr(const stack::Stack&)> backendFor;
    // The engine a stack without a recorded one runs on (the default); the
    // run records it in the stack's state. Null: nothing is recorded.
    std::function<std::string()> defaultEngine;
    AddressPlan* addresses = nullptr;
    UpdateStart* updates = nullptr;
    HealthWatch* health = nullptr;
    FleetResults* fleet = nullptr;
  };
  explicit Runner(Parts parts) : p_(std::move(parts)) {}

  // Runs op. relay reads the operation's stream to its end (the outcome,
  // the kept addresses and the pending marks are written as it ends) and
  // closes it; it runs while the lock is held. Returns the refusal when the
  // stream never started; a failure inside the operation is in the stream
  // and the outcome record instead.
  RunResult Run(const StackOp& op, const std::function<void(const OpStream&)>& relay);

 private:
  Parts p_;
};

}  // namespace quorl::ops
