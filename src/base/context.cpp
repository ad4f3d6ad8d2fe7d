/*
 * Builds the context tree: every factory makes a child through MakeChild, which copies the
 * parent's deadline and hooks the child onto the parent's OnDone list, and WithTimeout also arms a
 * clock timer. Finish is the only path to the ended state. The destructor unhooks the child from
 * its parent and its clock.
 */
#include "base/context.h"

#include <vector>

namespace quorl {

Error CanceledError() { return Error("context canceled", ErrorKind::kCanceled); }
Error DeadlineError() { return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded); }

ContextPtr Context::Background() {
  // Held by a pointer that is never deleted, so the root is not destroyed at process exit.
  static ContextPtr* root = new ContextPtr(std::shared_ptr<Context>(new Context()));
  return *root;
}

ContextPtr Context::MakeChild(const ContextPtr& parent) {
  ContextPtr child(new Context());
  child->parent_ = parent;
  if (parent) {
    {
      std::lock_guard lock(parent->mu_);
      child->deadline_ = parent->deadline_;
    }
    std::weak_ptr<Context> weak = child;
    // Registered after the child is fully made: if the parent has ended, the
    // callback runs at once and ends the child too.
    child->parent_cb_ = parent->OnDone([weak, p = parent.get()] {
      if (auto c = weak.lock()) c->CancelWith(p->Err().value_or(CanceledError()));
    });
  }
  return child;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) { return MakeChild(parent); }

ContextPtr Context::WithTimeout(const ContextPtr& parent, Clock::Duration d, Clock& clock) {
  ContextPtr child = MakeChild(parent);
  auto deadline = clock.Steady() + std::chrono::duration_cast<Clock::SteadyTime::duration>(d);
  {
    std::lock_guard lock(child->mu_);
    // The earlier deadline wins: with a parent deadline 2 s away and d of 5 s, the child keeps the
    // parent's 2 s.
    if (!child->deadline_ || deadline < *child->deadline_) child->deadline_ = deadline;
  }
  std::weak_ptr<Context> weak = child;
  child->clock_ = &clock;
  // With d <= 0 the clock runs fn at once, so the child may already have ended when it is
  // returned.
  child->timer_ = clock.AfterFunc(d, [weak] {
    if (auto c = weak.lock()) c->CancelWith(DeadlineError());
  });
  return child;
}

ContextPtr Context::WithValue(const ContextPtr& parent, const void* key, std::any value) {
  ContextPtr child = MakeChild(parent);
  child->key_ = key;
  child->value_ = std::move(value);
  return child;
}

Context::~Context() {
  if (clock_ != nullptr && timer_ != 0) clock_->StopTimer(timer_);
  if (parent_ && parent_cb_ != 0) parent_->RemoveOnDone(parent_cb_);
}

void Context::Cancel() { CancelWith(CanceledError()); }

void Context::CancelWith(Error reason) { Finish(std::move(reason)); }

void Context::Finish(Error reason) {
  std::map<CallbackId, Callback> callbacks;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    err_ = std::move(reason);
    // The callbacks run after the lock is released, so one may call back into this context without
    // deadlock. Because done_ is already set, a later OnDone runs its callback at once instead of
    // queuing it.
    callbacks.swap(callbacks_);
  }
  done_cv_.notify_all();
  if (clock_ != nullptr && timer_ != 0) clock_->StopTimer(timer_);
  for (auto& [id, cb] : callbacks) cb();
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<Clock::SteadyTime> Context::Deadline() const {
  std::lock_guard lock(mu_);
  return deadline_;
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return done_; });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  return done_cv_.wait_for(lock, d, [&] { return done_; });
}

Context::CallbackId Context::OnDone(Callback cb) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      CallbackId id = next_cb_++;
      callbacks_.emplace(id, std::move(cb));
      return id;
    }
  }
  cb();
  // Id 0 marks a callback that has already run; RemoveOnDone ignores it.
  return 0;
}

void Context::RemoveOnDone(CallbackId id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

const std::any* Context::Value(const void* key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    // A null key never matches. When several contexts hold the key, the nearest one wins.
    if (c->key_ == key && c->key_ != nullptr) return &c->value_;
  }
  return nullptr;
}

}  // namespace quorl
