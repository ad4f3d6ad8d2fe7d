#include "daemon/detached.h"

#include <chrono>

#include "base/log.h"
#include "daemon/server.h"
#include "ops/op_text.h"
#include "ops/stack_locks.h"

namespace quorl::daemon {

bool DetachedRuns::start(std::function<void(const ContextPtr& ctx)> fn) {
  reap();
  std::lock_guard lk(mu_);
  if (stopped_) return false;
  Run& run = runs_.emplace_back();
  run.thread = std::jthread([this, &run, fn = std::move(fn), ctx = root_] {
    fn(ctx);
    std::lock_guard lk(mu_);
    run.done = true;
  });
  return true;
}

void DetachedRuns::reap() {
  std::list<Run> ended;
  {
    std::lock_guard lk(mu_);
    for (auto it = runs_.begin(); it != runs_.end();) {
      auto next = std::next(it);
      if (it->done) ended.splice(ended.end(), runs_, it);
      it = next;
    }
  }
  // ended's threads join here, outside the lock (they have set done).
}

void DetachedRuns::wait() {
  std::list<Run> all;
  {
    std::lock_guard lk(mu_);
    all.swap(runs_);
  }
  // all's threads join as the list dies; their runs touch only their own node.
}

std::size_t DetachedRuns::running() {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const Run& r : runs_) n += r.done ? 0 : 1;
  return n;
}

void DetachedRuns::stop() {
  std::list<Run> all;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    all.swap(runs_);
  }
  root_->Cancel();
  // all's threads join as the list dies.
}

void Server::upDetached(const std::string& name, const std::string& label) {
  bool started = detached_.start([this, name, label](const ContextPtr& root) {
    ops::StackOp op;
    op.stack = name;
    op.action = "up";
    op.label = label;
    op.ctx = Context::WithTimeout(root, std::chrono::seconds(1200));
    // Nobody waits for the answer: a start that fails is the stack's failure.
    op.recordStartFailure = true;
    op.applyPending = false;
    ops::RunResult res = runner().Run(op, [](const ops::OpStream& stream) { ops::drain(stream); });
    op.ctx->Cancel();
    if (!res) Logf("{} {}: {}", label, name, res.error);
  });
  if (!started) Logf("{} {}: the daemon is stopping", label, name);
}

}  // namespace quorl::daemon
