#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/log.h"
#include "daemon/fake_backend.h"
#include "daemon/server.h"
#include "daemon/test_support.h"
#include "http/server.h"
#include "ops/event_hub.h"
#include "ops/live_status.h"

namespace quorl::daemon {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

TEST(EventHub, AStalledSubscriberLosesOnlyItsOwnMessages) {
  ops::EventHub hub;
  hub.publish("nobody listens");
  auto stalled = hub.subscribe();
  auto reader = hub.subscribe();
  EXPECT_EQ(hub.count(), 2u);
  std::vector<std::string> got;
  for (int i = 0; i < 40; ++i) {
    hub.publish("m" + std::to_string(i));
    std::string msg;
    ASSERT_EQ(reader->Next(msg, 1s), ops::EventQueue::Wait::kMessage);
    got.push_back(msg);
  }
  EXPECT_EQ(got.size(), 40u);
  EXPECT_EQ(got.back(), "m39");
  std::vector<std::string> kept;
  std::string msg;
  while (stalled->Next(msg, 0s) == ops::EventQueue::Wait::kMessage) kept.push_back(msg);
  EXPECT_EQ(kept.size(), ops::kEventQueueSize);
  EXPECT_EQ(kept.front(), "m0");
  hub.unsubscribe(stalled);
  EXPECT_EQ(hub.count(), 1u);
  EXPECT_EQ(stalled->Next(msg, 0s), ops::EventQueue::Wait::kClosed);
}

// A client of the event stream over loopback.
class SseClient {
 public:
  explicit SseClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req = "GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n";
    EXPECT_EQ(::write(fd_, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  }
  ~SseClient() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Reads until text appears (or 10 s pass); returns everything read so far.
  std::string ReadUntil(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (buf_.find(text, pos_) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char b[4096];
      ssize_t n = ::read(fd_, b, sizeof b);
      if (n <= 0) break;
      buf_.append(b, static_cast<std::size_t>(n));
    }
    auto at = buf_.find(text, pos_);
    if (at != std::string::npos) pos_ = at + text.size();
    return buf_;
  }

 private:
  int fd_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;
};

TEST(EventStream, ConnectedEventsPingsAndHangUp) {
  TestServer ts;
  // A test-sized ping interval.
  ServerConfig cfg{ts.root, ts.root + "/stacks", "127.0.0.1:0", {}};
  cfg.eventPing = 200ms;
  Server server(cfg, ts.manager, ts.cat, BackendSet{});
  http::Server http([&](http::ResponseWriter& w, http::Request& r) { server.handleEvents(w, r); });
  auto l = http::Listener::Tcp("127.0.0.1:0");
  ASSERT_TRUE(l);
  int port = l->port();
  std::thread serving([&, l = std::move(*l)]() mutable { (void)http.Serve(std::move(l)); });

  {
    SseClient c(port);
    std::string head = c.ReadUntil(": connected\n\n");
    EXPECT_NE(head.find("200 OK"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
    EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos) << head;
    EXPECT_EQ(server.events().count(), 1u);
    server.events().publish(R"({"type":"a"})");
    server.events().publish(R"({"type":"b"})");
    std::string text = c.ReadUntil("data: {\"type\":\"b\"}\n\n");
    auto a = text.find("data: {\"type\":\"a\"}\n\n");
    auto b = text.find("data: {\"type\":\"b\"}\n\n");
    ASSERT_NE(a, std::string::npos) << text;
    EXPECT_LT(a, b);
    EXPECT_NE(c.ReadUntil(": ping\n\n").find(": ping\n\n"), std::string::npos);
  }
  // The client hung up: the handler ends and the subscriber goes.
  for (int i = 0; i < 100 && server.events().count() != 0; ++i) {
    server.events().publish(R"({"type":"nudge"})");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(server.events().count(), 0u);
  (void)http.Shutdown(1s);
  serving.join();
}

TEST(LiveStatus, SlowQueryAnswersStaleWithinTheWait) {
  FakeClock clock;
  std::atomic<int> queries{0};
  std::atomic<bool> fail{false};
  std::atomic<bool> slow{true};
  auto backend = std::make_shared<testing::FakeBackend>(
      [&](const ContextPtr& ctx, const stack::Stack&) -> Result<engine::StackStatus> {
        ++queries;
        if (slow) SleepFor(clock, ctx.get(), 10s);
        if (fail) return Fail("podman gone");
        engine::StackStatus s;
        s.state = "running";
        s.containers = std::vector<engine::ContainerStatus>{{.name = "web-1", .state = "running"}};
        return s;
      });
  ops::LiveStatus live(clock);
  stack::Stack st;
  st.name = "web";

  // Waits (in real time, briefly) until the query thread has stored its answer.
  auto settled = [&] {
    for (int i = 0; i < 100000 && live.querying(st.name); ++i) std::this_thread::yield();
    ASSERT_FALSE(live.querying(st.name));
  };
  auto getAsync = [&] {
    return std::async(std::launch::async, [&] { return live.get(backend, st, 2s); });
  };
  // First caller: nothing stored; after 2 s "unknown", stale since then.
  auto first = getAsync();
  ASSERT_TRUE(clock.WaitForTimers(3));  // the wait, the query's sleep and its 5-minute limit
  clock.Advance(2s);
  auto s1 = first.get();
  EXPECT_EQ(s1.state, "unknown");
  EXPECT_EQ(s1.staleSince, clock.Now());
  EXPECT_EQ(queries.load(), 1);

  // A caller during the query joins it instead of starting another.
  auto second = getAsync();
  ASSERT_TRUE(clock.WaitForTimers(3));
  clock.Advance(2s);
  EXPECT_EQ(second.get().state, "unknown");
  EXPECT_EQ(queries.load(), 1);

  // The query ends (10 s in all); the next caller gets the fresh status.
  clock.Advance(6s);
  settled();
  auto storedAt = clock.Now();
  auto third = getAsync();  // starts a second query, which sleeps 10 s again
  ASSERT_TRUE(clock.WaitForTimers(3));
  clock.Advance(2s);
  auto s3 = third.get();
  EXPECT_EQ(queries.load(), 2);
  EXPECT_EQ(s3.state, "running");
  EXPECT_EQ(s3.staleSince, storedAt);  // the stored status, marked stale since it was stored

  // Changing a returned status changes nothing stored.
  s3.containers->front().name = "changed";
  // A failing query stores "unknown" without a stale-since time, replacing
  // the good status.
  fail = true;
  slow = false;
  clock.Advance(8s);  // the second query ends, failing
  settled();
  auto s4 = live.get(backend, st, 2s);  // a third, quick query
  EXPECT_EQ(queries.load(), 3);
  EXPECT_EQ(s4.state, "unknown");
  EXPECT_EQ(s4.staleSince, Clock::SysTime{});
  EXPECT_FALSE(s4.containers);
}

// Many stacks at once: the queries run on the cache's few workers, never a
// thread per stack, and the answers come back in the order asked.
TEST(LiveStatus, ManyStacksOnAFewWorkers) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  auto backend = std::make_shared<testing::FakeBackend>(
      [&](const ContextPtr&, const stack::Stack& st) -> Result<engine::StackStatus> {
        {
          std::lock_guard lock(mu);
          threads.insert(std::this_thread::get_id());
        }
        engine::StackStatus s;
        s.state = st.name;
        return s;
      });
  ops::LiveStatus live(RealClock(), std::chrono::minutes(5), 3);
  std::vector<stack::Stack> stacks(40);
  std::vector<ops::LiveStatus::Ask> asks;
  for (std::size_t i = 0; i < stacks.size(); ++i) {
    stacks[i].name = "s" + std::to_string(i);
    asks.push_back({backend, &stacks[i]});
  }
  auto got = live.getAll(asks, 10s);
  ASSERT_EQ(got.size(), stacks.size());
  for (std::size_t i = 0; i < stacks.size(); ++i) {
    EXPECT_EQ(got[i].state, stacks[i].name);
    EXPECT_EQ(got[i].staleSince, Clock::SysTime{});
  }
  EXPECT_LE(threads.size(), 3u);
}

// One shared wait: a slow stack answers from what is known once the wait is
// over, and does not hold up the others.
TEST(LiveStatus, OneWaitForManyStacks) {
  FakeClock clock;
  std::promise<void> slowStarted, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> fastAsked{0};
  auto backend = std::make_shared<testing::FakeBackend>(
      [&](const ContextPtr&, const stack::Stack& st) -> Result<engine::StackStatus> {
        if (st.name == "slow") {
          slowStarted.set_value();
          released.wait();
        } else {
          ++fastAsked;
        }
        engine::StackStatus s;
        s.state = "running";
        return s;
      });
  ops::LiveStatus live(clock);
  std::vector<stack::Stack> stacks(3);
  stacks[0].name = "slow";
  stacks[1].name = "a";
  stacks[2].name = "b";
  auto all = std::async(std::launch::async, [&] {
    return live.getAll({{backend, &stacks[0]}, {backend, &stacks[1]}, {backend, &stacks[2]}}, 2s);
  });
  // The wait's timer is set before the first query starts.
  slowStarted.get_future().wait();
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while ((fastAsked < 2 || live.querying("a") || live.querying("b")) &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  clock.Advance(2s);
  auto got = all.get();
  release.set_value();
  EXPECT_EQ(got[0].state, "unknown");
  EXPECT_EQ(got[0].staleSince, clock.Now());
  EXPECT_EQ(got[1].state, "running");
  EXPECT_EQ(got[1].staleSince, Clock::SysTime{});
  EXPECT_EQ(got[2].state, "running");
}

TEST(EventLoop, PublishesChangesAndRemovals) {
  SetLogSink([](std::string_view) {});
  std::atomic<int> restarts{0};
  std::mutex mu;                       // guards answers
  std::map<std::string, int> answers;  // status answers so far, by stack
  auto backend = std::make_shared<testing::FakeBackend>(
      [&](const ContextPtr&, const stack::Stack& st) -> Result<engine::StackStatus> {
        int n;
        {
          std::lock_guard lk(mu);
          n = answers[st.name]++;
        }
        engine::StackStatus s;
        s.state = "running";
        engine::ContainerStatus a{.name = "a", .state = "running"};
        a.ports = {{8080, 80, "tcp"}, {8443, 443, "tcp"}};
        a.restarts = restarts.load();
        engine::ContainerStatus b{.name = "b", .state = "running"};
        // Each answer for a stack lists its containers and ports in the
        // other order than the one before: no change to publish.
        if (n % 2 == 0) {
          s.containers = std::vector<engine::ContainerStatus>{a, b};
        } else {
          std::reverse(a.ports.begin(), a.ports.end());
          s.containers = std::vector<engine::ContainerStatus>{b, a};
        }
        return s;
      });
  auto answered = [&](const std::string& name) {
    std::lock_guard lk(mu);
    return answers[name];
  };
  TestServer ts({testing::fakeDescriptor("podman", true, backend)});
  for (std::string name : {"one", "two"}) {
    stack::Stack st;
    st.name = name;
    st.compose = "services: {}\n";
    ASSERT_TRUE(ts.manager->Save(st));
    ASSERT_TRUE(ts.manager->SetEngine(name, "podman"));
  }
  auto q = ts.server->events().subscribe();
  auto drainTypes = [&] {
    std::vector<std::string> out;
    std::string msg;
    while (q->Next(msg, 0s) == ops::EventQueue::Wait::kMessage) {
      auto j = nlohmann::json::parse(msg);
      out.push_back(j["type"].get<std::string>() + ":" + j["name"].get<std::string>());
    }
    return out;
  };
  ts.server->eventLoopPass();
  EXPECT_EQ(drainTypes(), (std::vector<std::string>{"stack:one", "stack:two"}));
  // Statuses come from the cache's last query; a few passes give each stack
  // answers in both orders.
  for (int i = 0; i < 3; ++i) ts.server->eventLoopPass();
  EXPECT_TRUE(drainTypes().empty());
  ASSERT_GE(answered("one"), 2);
  ASSERT_GE(answered("two"), 2);
  restarts = 2;  // a restart count change: one event per stack
  // Statuses come from the cache's last query; two passes let it settle.
  ts.server->eventLoopPass();
  ts.server->eventLoopPass();
  EXPECT_EQ(drainTypes(), (std::vector<std::string>{"stack:one", "stack:two"}));
  std::filesystem::remove_all(ts.root + "/stacks/two");
  ts.server->eventLoopPass();
  ts.server->eventLoopPass();
  EXPECT_EQ(drainTypes(), std::vector<std::string>{"stack-removed:two"});
  SetLogSink({});
}

}  // namespace
}  // namespace quorl::daemon
