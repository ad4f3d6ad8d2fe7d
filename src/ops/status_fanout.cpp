/*
 * Runs batches of tasks on a fixed set of jthreads that share one deque under mu_. runAll queues
 * each task with a pointer to a Batch on its own stack, wakes the workers, then runs queued items
 * itself, from any batch, until its counter is zero; workers loop over runOne and sleep on wake_
 * while the queue is empty. The destructor requests stop, wakes and joins them.
 */
#include "ops/status_fanout.h"

namespace quorl::ops {

struct BoundedPool::Batch {
  std::size_t left = 0;
};

BoundedPool::BoundedPool(std::size_t workers) {
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this](std::stop_token stop) { work(stop); });
  }
}

BoundedPool::~BoundedPool() {
  for (auto& t : threads_) t.request_stop();
  wake_.notify_all();
  threads_.clear();  // joins
}

// Runs the front item with the lock released; false when the queue is empty.
bool BoundedPool::runOne(std::unique_lock<std::mutex>& lk) {
  if (queue_.empty()) return false;
  Item item = std::move(queue_.front());
  queue_.pop_front();
  lk.unlock();
  item.fn();
  lk.lock();
  // The Batch pointer stays valid because its runAll can't return before left reaches zero, which
  // is after this decrement.
  if (--item.batch->left == 0) doneCv_.notify_all();
  return true;
}

void BoundedPool::work(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    if (runOne(lk)) continue;
    wake_.wait(lk, stop, [this] { return !queue_.empty(); });
  }
}

void BoundedPool::runAll(std::vector<std::function<void()>> tasks) {
  if (tasks.empty()) return;
  Batch batch;
  std::unique_lock lk(mu_);
  batch.left = tasks.size();
  for (auto& fn : tasks) queue_.push_back(Item{std::move(fn), &batch});
  wake_.notify_all();
  while (batch.left > 0) {
    if (runOne(lk)) continue;
    doneCv_.wait(lk, [&] { return batch.left == 0 || !queue_.empty(); });
  }
}

BoundedPool& statusPool() {
  static BoundedPool* pool = new BoundedPool(8);  // lives as long as the process
  return *pool;
}

}  // namespace quorl::ops
