// The stack list and the event loop at scale, through the real podman
// backend against a stand-in podman socket (fake_podman.h) that answers a
// container listing in 30 ms:
//
//   BM_StackList/N: 200 stacks, 20 running; N clients at once each send
//     GET /api/stacks over loopback HTTP, round after round. Counters:
//     p50_ms and p99_ms of one answer, podman_calls_per_list (listings podman
//     saw per answered list), cold_list_calls (podman requests of one list
//     with nothing cached) and cpu_ms_per_list (CPU time of the whole
//     process, the stand-in podman and the clients included, per list: a
//     figure that a busy machine changes less than the latencies).
//   BM_IdlePodmanRequests: 100 stacks, 10 running, one event-stream
//     subscriber and the event loop running for QUORL_BENCH_SECONDS (default
//     30); counters podman_requests_per_min and listings_per_min.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "base/log.h"
#include "daemon/server.h"
#include "daemon/startup.h"
#include "engine/podman/backend.h"
#include "fake_podman.h"
#include "http/client.h"
#include "http/mux.h"
#include "http/server.h"

namespace {

using namespace std::chrono_literals;
using namespace quorl;
using bench::FakePodman;

constexpr auto kListDelay = 30ms;

// A daemon over n stacks whose podman engine talks to a FakePodman, serving
// its routes on a loopback port.
struct Daemon {
  Daemon(int stacks, int running) : pod(stacks, running, kListDelay) {
    SetLogSink([](std::string_view) {});
    root = fmt::format("{}/podman-list-bench-{}", std::filesystem::temp_directory_path().string(),
                       ::getpid());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root + "/stacks");
    auto manager = std::make_shared<stack::Manager>(root + "/stacks");
    for (int i = 0; i < stacks; ++i) {
      stack::Stack st;
      st.name = bench::stackName(i);
      st.compose = fmt::format(
          "services:\n  web:\n    image: nginx:1.27\n    ports:\n      - \"{}:80\"\n"
          "  db:\n    image: postgres:16\n    environment:\n      POSTGRES_PASSWORD: x\n",
          8000 + i);
      (void)manager->Save(st);
      stack::State state;
      state.engine = "podman";
      state.desired_state = i < running ? "running" : "stopped";
      (void)manager->SaveState(st.name, state);
    }
    engine::Descriptor d;
    d.name = "podman";
    d.available = [] { return engine::Availability{true, "", ""}; };
    d.newBackend = [sock = pod.socket()] { return std::make_shared<podman::Backend>(sock); };
    std::vector<engine::Descriptor> descriptors{d};
    auto cat = std::make_shared<catalog::Cache>(root + "/catalog", std::vector<catalog::Source>{},
                                                catalog::ClientFor(10s));
    daemon::BackendSet set = daemon::buildBackends(root, descriptors, "");
    server = std::make_unique<daemon::Server>(
        daemon::ServerConfig{root, root + "/stacks", "127.0.0.1:0", descriptors}, manager, cat,
        std::move(set));
    daemon::registerRoutes(*server, api, mux);
    http = std::make_unique<http::Server>(mux.AsHandler());
    auto l = http::Listener::Tcp("127.0.0.1:0");
    base = "http://" + l->address();
    serving = std::thread([this, l = std::move(*l)]() mutable { (void)http->Serve(std::move(l)); });
  }
  ~Daemon() {
    (void)http->Shutdown(5s);
    serving.join();
    server.reset();
    std::filesystem::remove_all(root);
  }

  FakePodman pod;
  std::string root;
  std::unique_ptr<daemon::Server> server;
  http::Mux api, mux;
  std::unique_ptr<http::Server> http;
  std::thread serving;
  std::string base;
};

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

void BM_StackList(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  Daemon d(200, 20);
  http::ClientOptions opts;
  opts.keepAlive = true;
  http::Client client(opts);
  auto list = [&] {
    auto start = std::chrono::steady_clock::now();
    http::ClientRequest req;
    req.url = d.base + "/api/stacks";
    auto res = client.Do(req);
    if (!res || res->status != 200 || res->body.size() < 1000) {
      std::fprintf(stderr, "list failed: %s\n",
                   res ? fmt::format("status {}", res->status).c_str()
                       : res.error().message().c_str());
      std::abort();
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };

  // One list with nothing cached: every stack's status is asked for.
  long before = d.pod.requests();
  (void)list();
  state.counters["cold_list_calls"] = static_cast<double>(d.pod.requests() - before);

  std::vector<double> latencies;
  long lists = 0;
  long listingsBefore = d.pod.listings();
  const double cpuBefore = cpuSeconds();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::future<double>> round;
    for (int c = 0; c < clients; ++c) round.push_back(std::async(std::launch::async, list));
    for (auto& f : round) latencies.push_back(f.get());
    lists += clients;
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["cpu_ms_per_list"] =
      (cpuSeconds() - cpuBefore) * 1000.0 / static_cast<double>(lists);
  state.counters["podman_calls_per_list"] =
      static_cast<double>(d.pod.listings() - listingsBefore) / static_cast<double>(lists);
}
BENCHMARK(BM_StackList)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(16)
    ->UseManualTime()
    ->MinTime(5)
    ->Unit(benchmark::kMillisecond);

void BM_IdlePodmanRequests(benchmark::State& state) {
  const char* env = std::getenv("QUORL_BENCH_SECONDS");
  const double secs = env ? std::atof(env) : 30.0;
  for (auto _ : state) {
    Daemon d(100, 10);
    auto subscriber = d.server->events().subscribe();
    // The subscriber's queue fills after the first pass and then drops
    // messages: it stands for a browser that reads no more than it has to.
    auto ctx = Context::WithCancel(Context::Background());
    long requests = d.pod.requests(), listings = d.pod.listings();
    std::thread loop([&] { d.server->runEventLoop(ctx); });
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    ctx->Cancel();
    loop.join();
    state.counters["podman_requests_per_min"] =
        static_cast<double>(d.pod.requests() - requests) * 60.0 / secs;
    state.counters["listings_per_min"] =
        static_cast<double>(d.pod.listings() - listings) * 60.0 / secs;
    d.server->events().unsubscribe(subscriber);
  }
}
BENCHMARK(BM_IdlePodmanRequests)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
