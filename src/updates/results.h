// What the update checks leave behind for other views: the latest update
// status of every stack (the fleet results), the first time each newer tag
// was offered, and the automatic-update verdict of an offered change. The
// daemon owns one Results; every method is thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "base/clock.h"
#include "updates/check.h"

namespace quorl::updates {

// Whether the system would apply a change by itself, and why.
struct Verdict {
  bool Act = false;
  std::string Reason;
};
// {"act": ..., "reason": ...}
void to_json(nlohmann::ordered_json& j, const Verdict& v);

// The verdict while a stack has no update policy: nothing is applied.
Verdict VerdictWithoutPolicy();

class Results {
 public:
  explicit Results(Clock& clock = RealClock()) : clock_(clock) {}

  // Stores the stack's status and when it was touched.
  void Put(const std::string& stack, Status status);
  // Drops the stack's status and records when it was touched.
  void Forget(const std::string& stack);
  std::optional<Status> Get(const std::string& stack) const;

  // Records the first time each "upgrade" offer (repository of the image and
  // new tag) was seen.
  void MarkCandidates(const Status& status);
  // When repository:tag was first offered; nullopt when never.
  std::optional<Clock::SysTime> FirstSeen(const std::string& repository,
                                          const std::string& tag) const;

 private:
  Clock& clock_;
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, Status> status_;
  std::map<std::string, Clock::SysTime> touched_;
  std::map<std::string, Clock::SysTime> firstSeen_;
};

}  // namespace quorl::updates
