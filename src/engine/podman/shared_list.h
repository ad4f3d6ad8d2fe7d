// SharedContainerList: every container podman has, listed once and shared by
// the status queries of all stacks, so a pass over many stacks costs podman
// one listing instead of one per stack. At most one listing runs at a time;
// callers that come while it runs wait for it and share its answer, which
// is then reused for a short while (kListReuse) and dropped at once by
// Drop(), called when an operation on a stack starts or ends. Thread-safe;
// the listing runs on the thread of the caller that started it, with no lock
// held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/podman/containers.h"

namespace quorl::podman {

// How long one listing answers the status queries that follow it.
inline constexpr std::chrono::milliseconds kListReuse{1000};

class SharedContainerList {
 public:
  using List = std::shared_ptr<const std::vector<LibpodContainer>>;
  using Fetch = std::function<Result<std::vector<LibpodContainer>>(const ContextPtr& ctx)>;

  SharedContainerList(Fetch fetch, Clock& clock, Clock::Duration reuse = kListReuse);
  SharedContainerList(const SharedContainerList&) = delete;
  SharedContainerList& operator=(const SharedContainerList&) = delete;

  // The listing: the stored answer while it is younger than the reuse time
  // and no Drop came after it was asked for, else the answer of the listing
  // in flight, else a new listing made under ctx on this thread. A failed
  // listing is shared and reused like a good one, except one that failed
  // because its caller's ctx ended: the others then ask again. Fails with
  // the listing's error, or with ctx's when ctx ends while waiting.
  Result<List> Get(const ContextPtr& ctx);

  // Forgets the stored answer; a listing in flight is not reused either:
  // callers that come after this wait for it to end and then list afresh.
  void Drop();

  // Listings made so far (asked of podman, whatever they answered).
  std::uint64_t fetches() const;

 private:
  struct Flight {
    std::uint64_t generation = 0;
    bool done = false;
    bool abandoned = false;  // failed because its caller's context ended
    Result<List> result = List();
  };
  struct Stored {
    std::uint64_t generation = 0;
    Clock::SteadyTime at;
    Result<List> result = List();
  };

  Fetch fetch_;
  Clock& clock_;
  const Clock::Duration reuse_;

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;  // raised by Drop
  std::uint64_t fetches_ = 0;
  std::shared_ptr<Flight> flight_;
  std::optional<Stored> stored_;
};

}  // namespace quorl::podman
