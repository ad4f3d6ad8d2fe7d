// An engine for the benchmarks whose Up writes one line ("[quorl] up\n")
// and closes at once, from a thread of its own as a real engine's output
// arrives; the status is the given function's, everything else the
// placeholder's.
#pragma once

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/pipe.h"
#include "daemon/fake_backend.h"

namespace quorl::bench {

class InstantUpEngine : public daemon::testing::FakeBackend {
 public:
  explicit InstantUpEngine(StatusFn status) : FakeBackend(std::move(status)) {}
  Result<engine::Stream> Up(const ContextPtr&, const stack::Stack&) override {
    auto [reader, writer] = MakePipe();
    std::lock_guard lk(mu_);
    if (writers_.size() >= 64) writers_.clear();  // joins the finished ones
    writers_.emplace_back([w = std::move(writer)]() mutable {
      (void)w->Write("[quorl] up\n");
      w->Close();
    });
    return engine::Stream(std::move(reader));
  }

 private:
  std::mutex mu_;  // guards writers_
  std::vector<std::jthread> writers_;
};

}  // namespace quorl::bench
