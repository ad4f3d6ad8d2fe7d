/*
 * Keeps one shared, indexed listing of podman's containers and coordinates the callers and the
 * background thread that make it. Get returns the stored answer, else joins the listing in flight,
 * else makes one itself; each listing starts in takeOff under mu_, is fetched with mu_ released
 * and ends in land, which wakes waiters through changed_. A generation counter, raised by Drop,
 * decides whether an answer may be stored or handed to a waiter.
 */
#include "engine/podman/shared_list.h"

#include "engine/podman/labels.h"

namespace quorl::podman {
namespace {

// Containers without the project label stay out of byProject; labels a, b, a give a: [0, 2] and b:
// [1].
SharedContainerList::List index(std::vector<LibpodContainer> containers) {
  auto l = std::make_shared<ContainerListing>();
  l->containers = std::move(containers);
  for (std::size_t i = 0; i < l->containers.size(); ++i) {
    auto it = l->containers[i].labels.find(kProjectLabel);
    if (it != l->containers[i].labels.end()) l->byProject[it->second].push_back(i);
  }
  return l;
}

}  // namespace

// Returns copies; an unknown project gives an empty vector.
std::vector<LibpodContainer> ContainerListing::ofProject(std::string_view project) const {
  std::vector<LibpodContainer> out;
  auto it = byProject.find(project);
  if (it == byProject.end()) return out;
  out.reserve(it->second.size());
  for (std::size_t i : it->second) out.push_back(containers[i]);
  return out;
}

SharedContainerList::SharedContainerList(Fetch fetch, Clock& clock, Clock::Duration reuse,
                                         Clock::Duration refreshAfter)
    : fetch_(std::move(fetch)),
      clock_(clock),
      reuse_(reuse),
      refreshAfter_(refreshAfter),
      stopCtx_(Context::WithCancel(Context::Background())),
      refresher_([this](std::stop_token stop) { refreshLoop(stop); }) {}

// Cancelling stopCtx_ first ends a fetch running on the list's thread, so the join below does not
// wait on podman.
SharedContainerList::~SharedContainerList() {
  stopCtx_->Cancel();
  refresher_.request_stop();
  refresher_ = {};  // joins
}

std::shared_ptr<SharedContainerList::Flight> SharedContainerList::takeOff() {
  auto f = std::make_shared<Flight>();
  // Called with mu_ held; the generation stamp lets land and waiters tell whether a Drop came in
  // between.
  f->generation = generation_;
  flight_ = f;
  ++fetches_;
  return f;
}

Result<SharedContainerList::List> SharedContainerList::land(
    const std::shared_ptr<Flight>& f, Result<std::vector<LibpodContainer>> listed,
    const ContextPtr& ctx) {
  Result<List> result = listed ? Result<List>(index(std::move(*listed)))
                               : Result<List>(std::unexpected(listed.error()));
  std::lock_guard lock(mu_);
  // Only a failure under an ended context counts as abandoned; that error is neither stored nor
  // taken by waiters, who then list again.
  f->abandoned = !result && ctx->Done();
  f->result = result;
  f->done = true;
  flight_.reset();
  if (!f->abandoned && f->generation == generation_) {
    stored_ = Stored{f->generation, clock_.Steady(), result};
  }
  changed_.notify_all();
  return result;
}

void SharedContainerList::refreshLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Wakes on a queued refresh or on the stop request from the destructor.
    changed_.wait(lock, stop, [this] { return refresh_ != nullptr; });
    if (stop.stop_requested()) {
      if (refresh_) {
        // Nobody waits on a listing that was never made for long: end it.
        refresh_->abandoned = true;
        refresh_->done = true;
        flight_.reset();
        changed_.notify_all();
      }
      return;
    }
    std::shared_ptr<Flight> f = std::move(refresh_);
    refresh_.reset();
    // The fetch runs unlocked; meanwhile Get callers find the same Flight as flight_ and wait for
    // it.
    lock.unlock();
    auto listed = fetch_(stopCtx_);
    (void)land(f, std::move(listed), stopCtx_);
    lock.lock();
  }
}

Result<SharedContainerList::List> SharedContainerList::Get(const ContextPtr& callerCtx) {
  const ContextPtr ctx = callerCtx ? callerCtx : Context::Background();
  // Wakes this caller's wait when its context ends. Registered before mu_ is
  // taken: on an ended context the callback runs at once, on this thread.
  Context::CallbackId woken = ctx->OnDone([this] {
    { std::lock_guard lock(mu_); }
    changed_.notify_all();
  });
  struct Unregister {
    const ContextPtr& ctx;
    Context::CallbackId id;
    ~Unregister() { ctx->RemoveOnDone(id); }
  } unregister{ctx, woken};

  std::unique_lock lock(mu_);
  for (;;) {
    const auto now = clock_.Steady();
    // With the defaults, an answer aged from 0.8 s up to just under 1 s is returned and also
    // queues the next listing on the list's thread; at 1 s it is no longer reused.
    if (stored_ && stored_->generation == generation_ && now - stored_->at < reuse_) {
      if (now - stored_->at >= refreshAfter_ && !flight_) {
        refresh_ = takeOff();
        changed_.notify_all();
      }
      return stored_->result;
    }
    if (flight_) {
      std::shared_ptr<Flight> f = flight_;
      // A listing asked for before the last Drop may not answer this caller;
      // it only has to end, so that one listing runs at a time.
      const bool answers = f->generation == generation_;
      changed_.wait(lock, [&] { return f->done || ctx->Done(); });
      // The caller's context ended before the listing did.
      if (!f->done) return std::unexpected(ctx->Err().value_or(CanceledError()));
      if (answers && !f->abandoned) return f->result;
      // Looping rechecks the stored answer, which this flight may just have set, before starting a
      // new listing.
      continue;
    }

    // No usable answer and nothing in flight: this caller makes the listing itself.
    auto f = takeOff();
    lock.unlock();
    auto listed = fetch_(ctx);
    return land(f, std::move(listed), ctx);
  }
}

void SharedContainerList::Drop() {
  std::lock_guard lock(mu_);
  // A raised generation keeps the in-flight listing's answer from being stored or given to later
  // callers.
  ++generation_;
  stored_.reset();
}

std::uint64_t SharedContainerList::fetches() const {
  std::lock_guard lock(mu_);
  return fetches_;
}

}  // namespace quorl::podman
