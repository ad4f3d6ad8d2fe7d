// POST /api/stacks/{name}/save called through the API router (no network)
// with 100 other stacks present, each pinning an address on a LAN-style
// network and running two containers. The engine's status takes 20 ms per
// stack, so a save that asked it for every other stack would take 2 s; the
// counter engine_status_calls tells how many status queries each save cost.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/io.h"
#include "daemon/fake_backend.h"
#include "daemon/server.h"
#include "daemon/test_writer.h"
#include "http/mux.h"
#include "http/request.h"
#include "support/daemon_server.h"

namespace {

using namespace quorl;

std::atomic<long> statusCalls{0};

// An engine with the network "lan0" whose status is slow.
class SlowEngine : public daemon::testing::FakeBackend {
 public:
  SlowEngine()
      : FakeBackend([](const ContextPtr&, const stack::Stack& st) -> Result<engine::StackStatus> {
          statusCalls.fetch_add(1);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          engine::StackStatus s;
          s.state = "running";
          std::vector<engine::ContainerStatus> cs;
          for (const char* svc : {"web", "db"}) {
            engine::ContainerStatus c;
            c.name = st.name + "_" + svc + "_1";
            c.service = svc;
            c.state = "running";
            c.addresses["bridge"] = "10.88.0.2";
            cs.push_back(c);
          }
          s.containers = cs;
          return s;
        }) {}
  Result<std::vector<engine::Network>> Networks(const ContextPtr&) override {
    engine::Network lan;
    lan.name = "lan0";
    lan.driver = "macvlan";
    return std::vector<engine::Network>{lan};
  }
};

std::string composeOf(int i) {
  return fmt::format(R"(services:
  web:
    image: nginx:1.27
    networks:
      lan0:
        ipv4_address: 10.1.{}.{}
  db:
    image: postgres:16
    environment:
      POSTGRES_PASSWORD: ${{DB_PASSWORD}}
networks:
  lan0:
    external: true
)",
                     i / 200, i % 200 + 2);
}

struct Fixture {
  Fixture() {
    root = bench::FreshRoot("editor-bench");
    auto manager = std::make_shared<stack::Manager>(root + "/stacks");
    for (int i = 0; i <= 100; ++i) {
      stack::Stack st;
      st.name = i == 100 ? "target" : fmt::format("app{:03}", i);
      st.compose = composeOf(i);
      st.env = "DB_PASSWORD=secret\n";
      (void)manager->Save(st);
      stack::State state;
      state.engine = "podman";
      state.desired_state = "running";
      (void)manager->SaveState(st.name, state);
    }
    server = bench::PodmanServer(root, manager, std::make_shared<SlowEngine>());
    server->routes(api);
  }
  ~Fixture() {
    server.reset();
    std::filesystem::remove_all(root);
  }
  std::string root;
  std::unique_ptr<daemon::Server> server;
  http::Mux api;
};

void BM_SaveWith100Others(benchmark::State& state) {
  Fixture fx;
  const std::string compose = nlohmann::json(composeOf(100)).dump();
  long saves = 0;
  statusCalls = 0;
  for (auto _ : state) {
    // Another value each time, so every save writes and marks a change.
    std::string body = fmt::format(R"({{"compose":{},"env":"DB_PASSWORD=s{}\n"}})", compose, saves);
    http::Request r("POST", "/api/stacks/target/save");
    r.SetBody(std::make_unique<StringReader>(body), static_cast<std::int64_t>(body.size()));
    daemon::testing::RecordingWriter w;
    fx.api.Serve(w, r);
    if (w.status() != 200) state.SkipWithError(w.body.c_str());
    ++saves;
  }
  state.counters["engine_status_calls"] =
      benchmark::Counter(static_cast<double>(statusCalls.load()) / static_cast<double>(saves));
}
BENCHMARK(BM_SaveWith100Others)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
