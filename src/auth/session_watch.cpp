/*
 * Keeps a map from tokens to watched request contexts and their session ids, and cancels each
 * context whose id is missing from the live set. The cancel error carries a message that
 * SessionEnded recognises. Add registers a context and starts one background thread if none is
 * running. That thread sleeps while nothing is watched and otherwise calls Sweep once per
 * interval; the destructor stops it and joins it.
 */
#include "auth/session_watch.h"

#include <vector>

namespace quorl::auth {
namespace {

constexpr std::string_view kSessionEnded = "session ended";

}  // namespace

bool SessionEnded(const Context& ctx) {
  auto err = ctx.Err();
  // Cancellation for any other reason or message, such as a client leaving, gives false.
  return err && err->Is(ErrorKind::kCanceled) && err->message() == kSessionEnded;
}

SessionWatch::SessionWatch(LiveIds live, std::chrono::milliseconds interval)
    : live_(std::move(live)), interval_(interval) {}

SessionWatch::~SessionWatch() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t SessionWatch::Add(const std::string& id, ContextPtr ctx) {
  std::lock_guard lock(mu_);
  std::uint64_t token = next_++;
  watched_.emplace(token, Entry{id, std::move(ctx)});
  // stop_ is checked so that no thread starts once the destructor has begun.
  if (!thread_.joinable() && !stop_) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      // Out of threads: changes made in this process still end streams at
      // once; the next request tries again.
    }
  }
  wake_.notify_all();
  return token;
}

void SessionWatch::Remove(std::uint64_t token) {
  std::lock_guard lock(mu_);
  watched_.erase(token);
}

std::size_t SessionWatch::Count() const {
  std::lock_guard lock(mu_);
  return watched_.size();
}

void SessionWatch::Sweep() {
  {
    std::lock_guard lock(mu_);
    if (watched_.empty()) return;
  }
  // Read outside the lock: the account file's lock may be held a while.
  auto live = live_();
  if (!live) return;
  std::vector<ContextPtr> ended;
  {
    std::lock_guard lock(mu_);
    for (auto& [token, e] : watched_) {
      // Contexts already done are skipped. The others are copied out, so CancelWith runs after mu_
      // is released.
      if (!live->contains(e.id) && !e.ctx->Done()) ended.push_back(e.ctx);
    }
  }
  for (auto& ctx : ended) ctx->CancelWith(Error(std::string(kSessionEnded), ErrorKind::kCanceled));
}

void SessionWatch::loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (watched_.empty()) {
      wake_.wait(lock, [&] { return stop_ || !watched_.empty(); });
      continue;
    }
    // A notify from Add does not cut this wait short; only stop_ does.
    wake_.wait_for(lock, interval_, [&] { return stop_; });
    if (stop_) return;
    lock.unlock();
    Sweep();
    lock.lock();
  }
}

}  // namespace quorl::auth
