/*
 * Keeps the latest Status per stack and the first time each upgrade offer was seen, all behind one
 * mutex. MarkCandidates and FirstSeen agree on the key repository:tag.
 */
#include "updates/results.h"

#include <nlohmann/json.hpp>

#include "registry/ref.h"

namespace quorl::updates {

void to_json(nlohmann::ordered_json& j, const Verdict& v) {
  j = nlohmann::ordered_json{{"act", v.Act}, {"reason", v.Reason}};
}

Verdict VerdictWithoutPolicy() { return {false, "auto-update is off for this stack"}; }

void Results::Put(const std::string& stack, Status status) {
  std::lock_guard lock(mu_);
  status_[stack] = std::move(status);
  // Forget takes the touch time as well, so a dropped stack still has one.
  touched_[stack] = clock_.Now();
}

void Results::Forget(const std::string& stack) {
  std::lock_guard lock(mu_);
  status_.erase(stack);
  touched_[stack] = clock_.Now();
}

std::optional<Status> Results::Get(const std::string& stack) const {
  std::lock_guard lock(mu_);
  auto it = status_.find(stack);
  if (it == status_.end()) return std::nullopt;
  return it->second;
}

void Results::MarkCandidates(const Status& status) {
  std::lock_guard lock(mu_);
  for (const auto& s : status.Services) {
    if (s.State != "upgrade" || s.NewTag.empty()) continue;
    // try_emplace leaves an existing time alone, so repeated checks keep the earliest sighting.
    firstSeen_.try_emplace(registry::Repo(s.Image) + ":" + s.NewTag, clock_.Now());
  }
}

std::optional<Clock::SysTime> Results::FirstSeen(const std::string& repository,
                                                 const std::string& tag) const {
  std::lock_guard lock(mu_);
  auto it = firstSeen_.find(repository + ":" + tag);
  if (it == firstSeen_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorl::updates
