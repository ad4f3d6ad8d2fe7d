#include "engine/podman/shared_list.h"

namespace quorl::podman {

SharedContainerList::SharedContainerList(Fetch fetch, Clock& clock, Clock::Duration reuse)
    : fetch_(std::move(fetch)), clock_(clock), reuse_(reuse) {}

Result<SharedContainerList::List> SharedContainerList::Get(const ContextPtr& callerCtx) {
  const ContextPtr ctx = callerCtx ? callerCtx : Context::Background();
  // Wakes this caller's wait when its context ends. Registered before mu_ is
  // taken: on an ended context the callback runs at once, on this thread.
  Context::CallbackId woken = ctx->OnDone([this] {
    { std::lock_guard lock(mu_); }
    changed_.notify_all();
  });
  struct Unregister {
    const ContextPtr& ctx;
    Context::CallbackId id;
    ~Unregister() { ctx->RemoveOnDone(id); }
  } unregister{ctx, woken};

  std::unique_lock lock(mu_);
  for (;;) {
    if (stored_ && stored_->generation == generation_ && clock_.Steady() - stored_->at < reuse_) {
      return stored_->result;
    }
    if (flight_) {
      std::shared_ptr<Flight> f = flight_;
      // A listing asked for before the last Drop may not answer this caller;
      // it only has to end, so that one listing runs at a time.
      const bool answers = f->generation == generation_;
      changed_.wait(lock, [&] { return f->done || ctx->Done(); });
      if (!f->done) return std::unexpected(ctx->Err().value_or(CanceledError()));
      if (answers && !f->abandoned) return f->result;
      continue;
    }

    auto f = std::make_shared<Flight>();
    f->generation = generation_;
    flight_ = f;
    ++fetches_;
    lock.unlock();
    auto listed = fetch_(ctx);
    Result<List> result = listed ? Result<List>(std::make_shared<const std::vector<LibpodContainer>>(
                                       std::move(*listed)))
                                 : Result<List>(std::unexpected(listed.error()));
    lock.lock();
    f->abandoned = !listed && ctx->Done();
    f->result = result;
    f->done = true;
    flight_.reset();
    if (!f->abandoned && f->generation == generation_) {
      stored_ = Stored{f->generation, clock_.Steady(), result};
    }
    changed_.notify_all();
    return result;
  }
}

void SharedContainerList::Drop() {
  std::lock_guard lock(mu_);
  ++generation_;
  stored_.reset();
}

std::uint64_t SharedContainerList::fetches() const {
  std::lock_guard lock(mu_);
  return fetches_;
}

}  // namespace quorl::podman
