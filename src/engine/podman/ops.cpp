/*
 * Runs each stream operation on its own thread that feeds a pipe, and keeps those threads in a
 * list that Start prunes of finished ones and Shutdown empties. Start checks closed_ under the
 * lock, so no thread is added after Shutdown has swapped the list out. Each Op sits behind a
 * unique_ptr, so the raw pointer its thread holds stays valid while the list changes.
 */
#include "engine/podman/ops.h"

namespace quorl::podman {

std::shared_ptr<PipeReader> OpThreads::Start(const ContextPtr& ctx, Work work) {
  auto [reader, writer] = MakePipe();
  std::lock_guard lock(mu_);
  reapLocked();
  if (closed_) {
    writer->Close();
    return reader;
  }
  auto op = std::make_unique<Op>();
  op->ctx = Context::WithCancel(ctx);
  op->reader = reader;
  Op* raw = op.get();
  op->thread = std::thread([raw, writer, work = std::move(work)] {
    work(raw->ctx, *writer);
    writer->Close();
    // finished is set last, after Close, so reapLocked joins only threads that are about to
    // return.
    raw->finished = true;
  });
  ops_.push_back(std::move(op));
  return reader;
}

void OpThreads::reapLocked() {
  for (auto it = ops_.begin(); it != ops_.end();) {
    if ((*it)->finished) {
      (*it)->thread.join();
      it = ops_.erase(it);
    } else {
      ++it;
    }
  }
}

void OpThreads::Shutdown() {
  std::list<std::unique_ptr<Op>> ops;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    ops.swap(ops_);
  }
  for (auto& op : ops) {
    op->ctx->Cancel();
    if (auto r = op->reader.lock()) r->Close();
  }
  for (auto& op : ops) {
    if (op->thread.joinable()) op->thread.join();
  }
}

std::size_t OpThreads::Pending() {
  std::lock_guard lock(mu_);
  return ops_.size();
}

}  // namespace quorl::podman
