/*
 * Runs posted tasks on a fixed set of jthreads that share one mutex-guarded queue and condition
 * variable. Each worker pops the front task, runs it without the lock, and returns once stopped.
 */
#include "ops/bounded_pool.h"

namespace quorl::ops {

BoundedPool::BoundedPool(std::size_t workers) {
  // With zero workers, posted tasks would never run, so at least one worker is started.
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this](std::stop_token stop) { work(stop); });
  }
}

BoundedPool::~BoundedPool() {
  for (auto& t : threads_) t.request_stop();
  threads_.clear();  // joins; a waiting worker wakes on its stop request
}

void BoundedPool::post(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(fn));
  }
  wake_.notify_one();
}

void BoundedPool::work(std::stop_token stop) {
  std::unique_lock lk(mu_);
  for (;;) {
    wake_.wait(lk, stop, [this] { return !queue_.empty(); });
    // The stop is checked before popping, so tasks still queued at destruction are dropped rather
    // than run.
    if (stop.stop_requested()) return;
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    // The lock is released while the task runs, so other workers and posters are not held up.
    lk.unlock();
    fn();
    lk.lock();
  }
}

}  // namespace quorl::ops
