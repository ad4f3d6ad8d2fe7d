// A stand-in for podman's API socket for the stack-list benchmarks: a Unix
// socket in a temporary folder whose container listing holds n stacks of two
// containers each (the first `running` stacks up, the rest exited), answered
// after a fixed delay as a busy podman would. Counts every request it gets.
// Serves on threads of its own until destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace quorl::bench {

class FakePodman {
 public:
  FakePodman(int stacks, int running, std::chrono::milliseconds listDelay);
  ~FakePodman();

  const std::string& socket() const { return socket_; }
  // Requests so far: all of them, and the container listings among them.
  long requests() const { return requests_; }
  long listings() const { return listings_; }

 private:
  struct Impl;
  std::string dir_, socket_;
  std::atomic<long> requests_{0}, listings_{0};
  std::unique_ptr<Impl> impl_;
};

// The name of the nth benchmark stack.
std::string stackName(int i);

}  // namespace quorl::bench
