#include "engine/podman/shared_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/text.h"
#include "engine/podman/fake_pod_test.h"
#include "stack/manager.h"

namespace quorl::podman {
namespace {

using namespace std::chrono_literals;

// A listing podman answers by hand: each fetch returns one container whose id
// is the fetch's number ("1", "2", ...), once the test lets it go on.
class ScriptedListing {
 public:
  SharedContainerList::Fetch fetch() {
    return [this](const ContextPtr& ctx) -> Result<std::vector<LibpodContainer>> {
      int n = ++started_;
      if (++running_ > 1) overlapped_ = true;
      auto wake = ctx->OnDone([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      started_cv_.notify_all();
      cv_.wait(lock, [&] { return released_ >= n || ctx->Done(); });
      const bool released = released_ >= n;
      --running_;
      lock.unlock();
      ctx->RemoveOnDone(wake);
      if (!released) return std::unexpected(*ctx->Err());
      if (failWith_) return Fail(*failWith_);
      LibpodContainer c;
      c.id = std::to_string(n);
      return std::vector<LibpodContainer>{c};
    };
  }
  // Lets every fetch up to the nth answer.
  void release(int n) {
    std::lock_guard lock(mu_);
    released_ = n;
    cv_.notify_all();
  }
  void waitStarted(int n) {
    std::unique_lock lock(mu_);
    started_cv_.wait(lock, [&] { return started_ >= n; });
  }
  void failWith(std::optional<std::string> msg) { failWith_ = std::move(msg); }
  bool overlapped() const { return overlapped_; }

 private:
  std::mutex mu_;  // guards released_ and the waits
  std::condition_variable cv_, started_cv_;
  int released_ = 0;
  std::atomic<int> started_{0}, running_{0};
  std::atomic<bool> overlapped_{false};
  std::optional<std::string> failWith_;
};

std::string idOf(const Result<SharedContainerList::List>& r) {
  if (!r) return "error: " + r.error().message();
  return (*r)->containers.empty() ? "" : (*r)->containers.front().id;
}

TEST(SharedContainerList, CallersShareOneListingUntilItIsOld) {
  ScriptedListing pod;
  FakeClock clock;
  SharedContainerList list(pod.fetch(), clock);
  auto first = std::async(std::launch::async, [&] { return idOf(list.Get(Context::Background())); });
  pod.waitStarted(1);
  std::vector<std::future<std::string>> others;
  for (int i = 0; i < 8; ++i) {
    others.push_back(
        std::async(std::launch::async, [&] { return idOf(list.Get(Context::Background())); }));
  }
  pod.release(1);
  EXPECT_EQ(first.get(), "1");
  for (auto& f : others) EXPECT_EQ(f.get(), "1");
  EXPECT_EQ(list.fetches(), 1u);

  clock.Advance(kListReuse - 1ms);
  EXPECT_EQ(idOf(list.Get(Context::Background())), "1");
  clock.Advance(1ms);
  pod.release(2);
  EXPECT_EQ(idOf(list.Get(Context::Background())), "2");
  EXPECT_EQ(list.fetches(), 2u);
}

// A caller who finds the answer near the end of its time gets it and starts
// the next listing in the background, which answers the callers after it.
TEST(SharedContainerList, RefreshesAheadForCallersWhoKeepAsking) {
  ScriptedListing pod;
  FakeClock clock;
  SharedContainerList list(pod.fetch(), clock);
  pod.release(1);
  EXPECT_EQ(idOf(list.Get(Context::Background())), "1");
  clock.Advance(kListRefresh - 1ms);
  EXPECT_EQ(idOf(list.Get(Context::Background())), "1");
  EXPECT_EQ(list.fetches(), 1u);
  clock.Advance(1ms);
  EXPECT_EQ(idOf(list.Get(Context::Background())), "1");  // and the next one starts
  pod.waitStarted(2);
  EXPECT_EQ(list.fetches(), 2u);
  pod.release(2);
  clock.Advance(kListReuse - kListRefresh);  // the first answer is too old now
  EXPECT_EQ(idOf(list.Get(Context::Background())), "2");
  EXPECT_EQ(list.fetches(), 2u);
  EXPECT_FALSE(pod.overlapped());
}

// A listing of the list's own thread that is still running when the list
// goes is ended, not waited for.
TEST(SharedContainerList, DestroyedWhileRefreshing) {
  ScriptedListing pod;
  FakeClock clock;
  {
    SharedContainerList list(pod.fetch(), clock);
    pod.release(1);
    EXPECT_EQ(idOf(list.Get(Context::Background())), "1");
    clock.Advance(kListRefresh);
    EXPECT_EQ(idOf(list.Get(Context::Background())), "1");
    pod.waitStarted(2);
  }
}

TEST(SharedContainerList, DropForgetsTheAnswerAndTheListingInFlight) {
  ScriptedListing pod;
  FakeClock clock;
  SharedContainerList list(pod.fetch(), clock);
  pod.release(1);
  EXPECT_EQ(idOf(list.Get(Context::Background())), "1");
  list.Drop();
  pod.release(2);
  EXPECT_EQ(idOf(list.Get(Context::Background())), "2");

  // A listing asked for before the drop still answers its own callers, but
  // one who comes after the drop waits for it to end and lists again.
  list.Drop();
  auto before = std::async(std::launch::async, [&] { return idOf(list.Get(Context::Background())); });
  pod.waitStarted(3);
  list.Drop();
  auto after = std::async(std::launch::async, [&] { return idOf(list.Get(Context::Background())); });
  pod.release(4);
  EXPECT_EQ(before.get(), "3");
  EXPECT_EQ(after.get(), "4");
  EXPECT_FALSE(pod.overlapped()) << "two listings ran at once";
}

TEST(SharedContainerList, FailuresAreSharedButNotACallersCancellation) {
  ScriptedListing pod;
  FakeClock clock;
  SharedContainerList list(pod.fetch(), clock);
  pod.failWith("podman is down");
  pod.release(1);
  EXPECT_EQ(idOf(list.Get(Context::Background())), "error: podman is down");
  EXPECT_EQ(idOf(list.Get(Context::Background())), "error: podman is down");
  EXPECT_EQ(list.fetches(), 1u);

  // The caller whose own context ends gives up its listing; another caller
  // then lists afresh instead of taking that cancellation as the answer.
  clock.Advance(kListReuse);
  pod.failWith(std::nullopt);
  auto quitter = Context::WithCancel(Context::Background());
  auto gaveUp = std::async(std::launch::async, [&] { return idOf(list.Get(quitter)); });
  pod.waitStarted(2);
  auto patient = std::async(std::launch::async, [&] { return idOf(list.Get(Context::Background())); });
  quitter->Cancel();
  EXPECT_EQ(gaveUp.get(), "error: context canceled");
  pod.waitStarted(3);
  pod.release(3);
  EXPECT_EQ(patient.get(), "3");
  EXPECT_EQ(list.fetches(), 3u);
}

TEST(SharedContainerList, AWaiterWhoseContextEndsStopsWaiting) {
  ScriptedListing pod;
  FakeClock clock;
  SharedContainerList list(pod.fetch(), clock);
  auto lister = std::async(std::launch::async, [&] { return idOf(list.Get(Context::Background())); });
  pod.waitStarted(1);
  auto ctx = Context::WithCancel(Context::Background());
  auto waiter = std::async(std::launch::async, [&] { return idOf(list.Get(ctx)); });
  ctx->Cancel();
  EXPECT_EQ(waiter.get(), "error: context canceled");
  pod.release(1);
  EXPECT_EQ(lister.get(), "1");
}

// The backend answers every stack from one listing of all containers, and an
// operation's end makes the next status ask podman again.
class SharedStatusTest : public ::testing::Test {
 protected:
  std::unique_ptr<Backend> backend() {
    HostDeps d;
    d.clock = &clock_;
    d.apiClock = &RealClock();
    d.runner = &runner_;
    d.probes = quietProbes();
    return std::make_unique<Backend>(pod_.socket(), d);
  }
  int listings() {
    int n = 0;
    for (const auto& r : pod_.requests()) n += r.starts_with("GET containers/json?");
    return n;
  }
  FakeClock clock_;
  FakePod pod_;
  hostexec::FakeRunner runner_;
};

TEST_F(SharedStatusTest, ManyStacksOneListing) {
  pod_.setContainers({stackContainer("a", "web", "a1"), stackContainer("b", "web", "b1", "exited"),
                      stackContainer("a", "db", "a2")});
  auto b = backend();
  std::map<std::string, std::pair<std::string, std::size_t>> want = {
      {"A", {"running", 2}}, {"b", {"stopped", 1}}, {"c", {"stopped", 0}}};
  for (const auto& [name, expect] : want) {
    stack::Stack st;
    st.name = name;
    auto s = b->Status(Context::Background(), st);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, expect.first) << name;
    EXPECT_EQ(s->containers->size(), expect.second) << name;
  }
  EXPECT_EQ(pod_.requests(), std::vector<std::string>{"GET containers/json?all=true"});
}

TEST_F(SharedStatusTest, AStatusAfterAnOperationSeesItsChange) {
  pod_.setContainers({stackContainer("shop", "web", "w1")});
  stack::Stack st;
  st.name = "shop";
  st.dir = "/stacks/shop";
  st.compose = "services:\n  web:\n    image: localhost/web:1\n";
  runner_.ExpectAlways({"podman", "ps", "-a", "--external", "--format", "json"},
                       hostexec::FakeRunner::Ok("[]"));
  runner_.SetHandler([this](const hostexec::FakeRunner::Call& c)
                         -> std::optional<hostexec::FakeRunner::Reply> {
    if (Join(c.argv, " ") != "podman compose down") return std::nullopt;
    pod_.setContainers(json::array());
    return hostexec::FakeRunner::Ok();
  });
  runner_.ExpectAlways({"podman", "network", "rm", "-f", "shop_default"},
                       hostexec::FakeRunner::Ok());
  auto b = backend();
  EXPECT_EQ(b->Status(Context::Background(), st)->state, "running");
  (void)readStream(*b->Down(Context::Background(), st));
  EXPECT_EQ(b->Status(Context::Background(), st)->state, "stopped");
}

}  // namespace
}  // namespace quorl::podman
