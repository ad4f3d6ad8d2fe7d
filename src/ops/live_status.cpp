#include "ops/live_status.h"

#include "base/context.h"

namespace quorl::ops {

engine::StackStatus cloneStackStatus(const engine::StackStatus& s) {
  // Every member is a value type (vectors, maps, strings): a copy is deep.
  return s;
}

LiveStatus::~LiveStatus() {
  std::vector<Query> queries;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queries.swap(queries_);
  }
  queries.clear();  // joins
}

void LiveStatus::ask(engine::BackendPtr backend, stack::Stack st, std::shared_ptr<Flight> flight) {
  auto ctx = Context::WithTimeout(Context::Background(), queryLimit_, clock_);
  engine::StackStatus status;
  if (auto r = backend->Status(ctx, st)) {
    status = std::move(*r);
  } else {
    status = engine::StackStatus{};
    status.state = "unknown";
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_[st.name] = Known{cloneStackStatus(status), clock_.Now()};
    inflight_.erase(st.name);
  }
  std::lock_guard<std::mutex> lock(flight->mu);
  flight->done = true;
  flight->cv.notify_all();
}

engine::StackStatus LiveStatus::get(const engine::BackendPtr& backend, const stack::Stack& st,
                                    std::chrono::nanoseconds wait) {
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = inflight_.find(st.name);
    if (it != inflight_.end()) {
      flight = it->second;
    } else {
      flight = std::make_shared<Flight>();
      inflight_[st.name] = flight;
      // Threads of finished queries are joined here, so they do not pile up;
      // a finished query no longer takes mu_, so joining under it is safe.
      std::erase_if(queries_, [](Query& q) {
        std::lock_guard<std::mutex> fl(q.flight->mu);
        return q.flight->done;
      });
      queries_.push_back(
          Query{flight, std::jthread([this, backend, st, flight] { ask(backend, st, flight); })});
    }
  }
  // Wait on the clock: a timer wakes the waiter when the wait has passed.
  auto timedOut = std::make_shared<bool>(false);
  Clock::TimerId timer = clock_.AfterFunc(wait, [flight, timedOut] {
    std::lock_guard<std::mutex> lock(flight->mu);
    *timedOut = true;
    flight->cv.notify_all();
  });
  bool done;
  {
    std::unique_lock<std::mutex> lock(flight->mu);
    flight->cv.wait(lock, [&] { return flight->done || *timedOut; });
    done = flight->done;
  }
  clock_.StopTimer(timer);

  std::lock_guard<std::mutex> lock(mu_);
  auto it = last_.find(st.name);
  if (done && it != last_.end()) return cloneStackStatus(it->second.status);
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

bool LiveStatus::querying(const std::string& stack) {
  std::lock_guard<std::mutex> lock(mu_);
  return inflight_.contains(stack);
}

void LiveStatus::forget(const std::string& stack) {
  std::lock_guard<std::mutex> lock(mu_);
  last_.erase(stack);
}

}  // namespace quorl::ops
