// eventHub: publish and subscribe of JSON event messages (objects with a
// "type"), fanned out to every connected event-stream client. Each
// subscriber has a queue of 16 messages; a full queue loses the message for
// that subscriber alone, so a stalled client never holds the others back.
// Publishers run on any thread and never block; each subscriber's queue is
// read by its own request thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace quorl::ops {

inline constexpr std::size_t kEventQueueSize = 16;

// One subscriber's queue.
class EventQueue {
 public:
  enum class Wait { kMessage, kClosed, kTimeout, kWoken };

  // Waits up to d for a message (into msg), the queue's closing, or Wake.
  Wait Next(std::string& msg, std::chrono::nanoseconds d);
  // Ends a wait early (the client went away).
  void Wake();

 private:
  friend class EventHub;
  bool offer(const std::string& msg);  // false when full or closed
  void close();

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::deque<std::string> msgs_;
  bool closed_ = false;
  bool woken_ = false;
};

class EventHub {
 public:
  std::shared_ptr<EventQueue> subscribe();
  // Removes and closes the queue when it is registered.
  void unsubscribe(const std::shared_ptr<EventQueue>& q);
  std::size_t count() const;
  // Offers the message to every queue without waiting.
  void publish(const std::string& msg);

 private:
  mutable std::mutex mu_;  // guards subs_; queues are closed only under it
  std::set<std::shared_ptr<EventQueue>> subs_;
};

// The process-wide hub reference that start-up sets, through which stack
// busy events are published; null before start-up made the hub.
EventHub* processEventHub();
void setProcessEventHub(EventHub* hub);

// Publishes {"type":"stack-busy","name":...,"busy":...} through the
// process-wide hub, when there is one.
void publishBusy(const std::string& stack, const std::string& busy);

}  // namespace quorl::ops
