// pendingMarks: which services have saved but not yet applied changes, by
// sequence number, so an apply clears only the changes saved before it began.
// Memory only (every mark reads 0 after a restart). Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quorl::ops {

class PendingMarks {
 public:
  // The current sequence number, taken by an apply before it starts.
  std::uint64_t now() const;
  // Raises the sequence by one and records it for every listed service.
  void mark(const std::string& stack, const std::vector<std::string>& services);
  // Whether the service was marked after seq (never marked: 0).
  bool after(const std::string& stack, const std::string& service, std::uint64_t seq) const;

 private:
  mutable std::mutex mu_;  // guards seq_ and at_
  std::uint64_t seq_ = 0;
  std::map<std::string, std::uint64_t> at_;  // "stack/service" -> sequence
};

}  // namespace quorl::ops
