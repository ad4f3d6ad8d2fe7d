/*
 * Each EventQueue is a mutex-guarded deque with a condition variable. offer appends up to
 * kEventQueueSize messages and signals the reader, and Next hands them out in order or reports
 * closing, waking or timeout. EventHub keeps the set of subscribed queues and offers each
 * published message to all of them under its own lock, and unsubscribe closes a removed queue. An
 * atomic process-wide pointer holds the hub through which publishBusy sends stack-busy events.
 */
#include "ops/event_hub.h"

#include <atomic>
#include <nlohmann/json.hpp>

namespace quorl::ops {

EventQueue::Wait EventQueue::Next(std::string& msg, std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // Pending messages take precedence, so a closed or woken queue still hands out what it holds
  // before reporting kClosed or kWoken. woken_ is never cleared, so after Wake each Next without a
  // message returns kWoken at once.
  bool ready = cv_.wait_for(lock, d, [this] { return !msgs_.empty() || closed_ || woken_; });
  if (!msgs_.empty()) {
    msg = std::move(msgs_.front());
    msgs_.pop_front();
    return Wait::kMessage;
  }
  if (closed_) return Wait::kClosed;
  if (woken_) return Wait::kWoken;
  (void)ready;
  return Wait::kTimeout;
}

void EventQueue::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  woken_ = true;
  cv_.notify_all();
}

bool EventQueue::offer(const std::string& msg) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A full queue refuses the message for this subscriber only, and publish ignores the refusal.
    if (closed_ || msgs_.size() >= kEventQueueSize) return false;
    msgs_.push_back(msg);
  }
  // Woken after the lock is released, so the reader does not wake only to
  // wait for it. One reader per queue.
  cv_.notify_one();
  return true;
}

void EventQueue::close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::shared_ptr<EventQueue> EventHub::subscribe() {
  auto q = std::make_shared<EventQueue>();
  std::lock_guard<std::mutex> lock(mu_);
  subs_.insert(q);
  return q;
}

void EventHub::unsubscribe(const std::shared_ptr<EventQueue>& q) {
  std::lock_guard<std::mutex> lock(mu_);
  // The queue is closed only if it was registered, so a second unsubscribe does nothing.
  if (subs_.erase(q) > 0) q->close();
}

std::size_t EventHub::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return subs_.size();
}

void EventHub::publish(const std::string& msg) {
  std::lock_guard<std::mutex> lock(mu_);
  // offer takes each queue's lock only briefly and never waits, so holding the hub lock here does
  // not stall on a slow reader.
  for (const auto& q : subs_) (void)q->offer(msg);
}

namespace {
std::atomic<EventHub*> theHub{nullptr};
}

EventHub* processEventHub() { return theHub.load(); }
void setProcessEventHub(EventHub* hub) { theHub.store(hub); }

void publishBusy(const std::string& stack, const std::string& busy) {
  EventHub* hub = processEventHub();
  // Before start-up sets a hub, busy events are dropped.
  if (hub == nullptr) return;
  // Members in the order clients have always seen them: busy, name, type.
  nlohmann::ordered_json j;
  j["busy"] = busy;
  j["name"] = stack;
  j["type"] = "stack-busy";
  // The JSON is compact, and invalid UTF-8 in the stack name is replaced instead of making dump
  // throw.
  hub->publish(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace quorl::ops
