/*
 * Caches each stack's last status and runs at most one status query per stack on the BoundedPool.
 * start either returns the Flight already in inflight_ or registers a new one and posts ask. ask
 * stores the result with its time in last_, marks the Flight done, and only then removes it from
 * inflight_. getAll starts every query, arms one clock timer that wakes all flights when the wait
 * ends, then waits on each flight in turn and builds each answer from last_. mu_ guards last_ and
 * inflight_ and is never held across a wait or a backend call.
 */
#include "ops/live_status.h"

#include <atomic>

#include "base/context.h"

namespace quorl::ops {

engine::StackStatus cloneStackStatus(const engine::StackStatus& s) {
  // Every member is a value type (vectors, maps, strings): a copy is deep.
  return s;
}

LiveStatus::LiveStatus(Clock& clock, std::chrono::nanoseconds queryLimit, std::size_t workers)
    : clock_(clock), queryLimit_(queryLimit), queries_(workers) {}

LiveStatus::~LiveStatus() = default;

void LiveStatus::ask(const engine::BackendPtr& backend, const stack::Stack& st,
                     const std::shared_ptr<Flight>& flight) {
  // Each query is bounded by queryLimit_ (five minutes by default), whatever wait the caller
  // chose.
  auto ctx = Context::WithTimeout(Context::Background(), queryLimit_, clock_);
  engine::StackStatus status;
  if (auto r = backend->Status(ctx, st)) {
    status = std::move(*r);
  } else {
    // A failed query is stored as a fresh "unknown", so a caller still waiting gets it as done
    // rather than as stale.
    status = engine::StackStatus{};
    status.state = "unknown";
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_[st.name] = Known{cloneStackStatus(status), clock_.Now()};
  }
  {
    // done is set under the flight's mutex, so a waiter testing its predicate cannot miss this
    // notify.
    std::lock_guard<std::mutex> lock(flight->mu);
    flight->done = true;
    flight->cv.notify_all();
  }
  // Only now may the next caller start another query: one who comes in
  // between finds this query done and gets its answer.
  std::lock_guard<std::mutex> lock(mu_);
  inflight_.erase(st.name);
}

std::shared_ptr<LiveStatus::Flight> LiveStatus::start(const engine::BackendPtr& backend,
                                                      const stack::Stack& st) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = inflight_.find(st.name);
  if (it != inflight_.end()) return it->second;
  auto flight = std::make_shared<Flight>();
  inflight_[st.name] = flight;
  // The lambda captures st by value, so the query keeps its own copy of the stack after the
  // caller's object is gone.
  queries_.post([this, backend, st, flight] { ask(backend, st, flight); });
  return flight;
}

engine::StackStatus LiveStatus::answer(const std::string& stack, bool done) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = last_.find(stack);
  // A done flight whose entry was removed by forget in the meantime falls through to "unknown",
  // stale since now.
  if (done && it != last_.end()) return cloneStackStatus(it->second.status);
  // If the wait ran out and a status was stored at time T, the caller gets a copy with staleSince
  // set to T.
  if (it != last_.end()) {
    engine::StackStatus s = cloneStackStatus(it->second.status);
    s.staleSince = it->second.at;
    return s;
  }
  engine::StackStatus unknown;
  unknown.state = "unknown";
  unknown.staleSince = clock_.Now();
  return unknown;
}

engine::StackStatus LiveStatus::get(const engine::BackendPtr& backend, const stack::Stack& st,
                                    std::chrono::nanoseconds wait) {
  return std::move(getAll({Ask{backend, &st}}, wait).front());
}

std::vector<engine::StackStatus> LiveStatus::getAll(const std::vector<Ask>& asks,
                                                    std::chrono::nanoseconds wait) {
  // Wait on the clock: one timer ends the wait for every query at once. It
  // is set before any query starts, so the wait counts from the call.
  struct Expiry {
    std::atomic<bool> over{false};
    std::mutex mu;  // guards flights
    std::vector<std::shared_ptr<Flight>> flights;
  };
  auto expiry = std::make_shared<Expiry>();
  // The timer shares ownership of expiry, so Expiry stays alive even if the timer fires as getAll
  // returns.
  Clock::TimerId timer = clock_.AfterFunc(wait, [expiry] {
    expiry->over = true;
    std::lock_guard<std::mutex> lock(expiry->mu);
    for (const auto& f : expiry->flights) {
      std::lock_guard<std::mutex> fl(f->mu);
      f->cv.notify_all();
    }
  });
  std::vector<std::shared_ptr<Flight>> flights;
  flights.reserve(asks.size());
  for (const Ask& a : asks) {
    flights.push_back(start(a.backend, *a.stack));
    // Each flight is registered under expiry->mu, so a timer firing mid-loop wakes those already
    // listed. Flights added later see over in their predicate.
    std::lock_guard<std::mutex> lock(expiry->mu);
    expiry->flights.push_back(flights.back());
  }
  std::vector<engine::StackStatus> out;
  out.reserve(asks.size());
  for (std::size_t i = 0; i < asks.size(); ++i) {
    bool done;
    {
      std::unique_lock<std::mutex> lock(flights[i]->mu);
      // The timer sets over before notifying under each flight's mutex, so a waiter either sees
      // over or receives the notify.
      flights[i]->cv.wait(lock, [&] { return flights[i]->done || expiry->over; });
      done = flights[i]->done;
    }
    out.push_back(answer(asks[i].stack->name, done));
  }
  // The timer is stopped once every answer is built, since none of the waits needs it any more.
  clock_.StopTimer(timer);
  return out;
}

bool LiveStatus::querying(const std::string& stack) {
  std::lock_guard<std::mutex> lock(mu_);
  return inflight_.contains(stack);
}

std::optional<engine::StackStatus> LiveStatus::last(const std::string& stack) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = last_.find(stack);
  if (it == last_.end()) return std::nullopt;
  engine::StackStatus s = cloneStackStatus(it->second.status);
  // A stored status is always marked stale since the time it was stored, however recent that was.
  s.staleSince = it->second.at;
  return s;
}

void LiveStatus::forget(const std::string& stack) {
  std::lock_guard<std::mutex> lock(mu_);
  last_.erase(stack);
}

}  // namespace quorl::ops
