// OpThreads: the threads of a backend's stream operations. Each operation
// answers at once with the read end of a pipe and does its work on a thread
// started here, which writes into the write end and closes it exactly once
// when the work returns, on every path. The owner (the backend) calls
// Shutdown before anything the threads use dies: it ends their contexts,
// gives up their streams (pending writes fail) and joins them. Start and
// Shutdown may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/io.h"
#include "base/pipe.h"

namespace quorl::podman {

class OpThreads {
 public:
  // The work of one operation: it writes into w under ctx (a child of the
  // caller's context that also ends at shutdown).
  using Work = std::function<void(const ContextPtr& ctx, Writer& w)>;

  OpThreads() = default;
  OpThreads(const OpThreads&) = delete;
  OpThreads& operator=(const OpThreads&) = delete;
  ~OpThreads() { Shutdown(); }

  // Starts work on a thread of its own and returns the stream it writes.
  // After Shutdown the stream is returned already closed, without work.
  std::shared_ptr<PipeReader> Start(const ContextPtr& ctx, Work work);

  // Ends every running operation and joins its thread; later Starts run
  // nothing.
  void Shutdown();

  // Operations whose thread has not been joined yet (finished ones are
  // joined at the next Start or at Shutdown).
  std::size_t Pending();

 private:
  struct Op {
    ContextPtr ctx;
    std::weak_ptr<PipeReader> reader;
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  void reapLocked();

  std::mutex mu_;  // guards ops_ and closed_
  std::list<std::unique_ptr<Op>> ops_;
  bool closed_ = false;
};

}  // namespace quorl::podman
