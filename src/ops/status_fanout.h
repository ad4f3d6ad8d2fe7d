// BoundedPool: a fixed set of worker threads that runs batches of short
// tasks, so a request that asks about many stacks at once (the stack list's
// status queries) never starts a thread per stack. The caller of runAll also
// works through the queue while it waits, so a batch always makes progress.
// The pool owns its threads and joins them in its destructor. Any thread may
// call runAll; batches of many callers share the workers.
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

  // Runs every task and returns when all of them have run.
  void runAll(std::vector<std::function<void()>> tasks);
  std::size_t workers() const { return threads_.size(); }

 private:
  struct Batch;
  struct Item {
    std::function<void()> fn;
    Batch* batch;
  };
  bool runOne(std::unique_lock<std::mutex>& lk);
  void work(std::stop_token stop);

  std::mutex mu_;  // guards queue_ and the batches' counters
  std::condition_variable_any wake_;
  std::condition_variable doneCv_;
  std::deque<Item> queue_;
  std::vector<std::jthread> threads_;
};

// The pool of the stack list's status queries (8 workers), made on first use.
BoundedPool& statusPool();

}  // namespace quorl::ops
