// BoundedPool: a fixed set of worker threads that run posted tasks in the
// order they came, so work asked for many stacks at once (their status
// queries) never starts a thread per stack. A task may run long; the tasks
// behind it wait for a free worker. The pool owns its threads: the
// destructor drops the tasks not started yet and joins the workers once the
// running tasks have returned. Any thread may post.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorl::ops {

class BoundedPool {
 public:
  explicit BoundedPool(std::size_t workers);
  ~BoundedPool();
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  // Queues fn to run on a worker.
  void post(std::function<void()> fn);
  std::size_t workers() const { return threads_.size(); }

 private:
  void work(std::stop_token stop);

  std::mutex mu_;  // guards queue_
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::jthread> threads_;  // last: joined before the queue goes
};

}  // namespace quorl::ops
