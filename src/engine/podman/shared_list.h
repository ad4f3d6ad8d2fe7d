// SharedContainerList: every container podman has, listed once and shared by
// the status queries of all stacks, so a pass over many stacks costs podman
// one listing instead of one per stack. At most one listing runs at a time;
// callers that come while it runs wait for it and share its answer, which
// is then reused for a short while (kListReuse) and dropped at once by
// Drop(), called when an operation on a stack starts or ends. A caller who
// finds the answer near the end of its time (kListRefresh) still gets it,
// and the next listing starts on the list's own thread, so callers who keep
// asking rarely wait for podman. Thread-safe; a listing runs with no lock
// held, on the thread of the caller that needed it or on the list's thread,
// which the destructor stops and joins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/podman/containers.h"

namespace quorl::podman {

// How long one listing answers the status queries that follow it, and the
// age from which asking for it also starts the next one.
inline constexpr std::chrono::milliseconds kListReuse{1000};
inline constexpr std::chrono::milliseconds kListRefresh{800};

// One listing: the containers in podman's order, and where each compose
// project's containers are among them.
struct ContainerListing {
  std::vector<LibpodContainer> containers;
  // Project label value -> positions in containers, in order.
  std::map<std::string, std::vector<std::size_t>, std::less<>> byProject;

  // The containers whose project label is exactly project, in podman's order.
  std::vector<LibpodContainer> ofProject(std::string_view project) const;
};

class SharedContainerList {
 public:
  using List = std::shared_ptr<const ContainerListing>;
  using Fetch = std::function<Result<std::vector<LibpodContainer>>(const ContextPtr& ctx)>;

  // Starts the list's thread.
  SharedContainerList(Fetch fetch, Clock& clock, Clock::Duration reuse = kListReuse,
                      Clock::Duration refreshAfter = kListRefresh);
  ~SharedContainerList();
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

  // Starts a listing as flight_ (mu_ held); the caller makes it and then
  // ends it with land.
  std::shared_ptr<Flight> takeOff();
  // Ends a listing made under ctx: its callers wake, and its answer is stored
  // unless a Drop came after it started or ctx ended it.
  Result<List> land(const std::shared_ptr<Flight>& f, Result<std::vector<LibpodContainer>> listed,
                    const ContextPtr& ctx);
  void refreshLoop(std::stop_token stop);

  Fetch fetch_;
  Clock& clock_;
  const Clock::Duration reuse_;
  const Clock::Duration refreshAfter_;
  const ContextPtr stopCtx_;  // ends the list thread's listing at destruction

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable_any changed_;
  std::uint64_t generation_ = 0;  // raised by Drop
  std::uint64_t fetches_ = 0;
  std::shared_ptr<Flight> flight_;
  std::optional<Stored> stored_;
  std::shared_ptr<Flight> refresh_;  // a listing for the list's thread to make

  std::jthread refresher_;  // last: stopped and joined first
};

}  // namespace quorl::podman
