// POST /api/apps/install of a two-service app through the API router, called
// as a handler (no network), with 100 other stacks in the store (each
// publishing a port and pinning an address, their status in the live cache)
// and an engine whose every answer is immediate: what the daemon itself
// spends on an install (the request, the stack built and saved with its
// state and secrets, the conflict checks, the checks before the start, the
// lock, the stream and its outcome). Each installed stack is deleted again
// outside the timing, so every install sees the same 100 others.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "daemon/fake_backend.h"
#include "daemon/server.h"
#include "daemon/test_writer.h"
#include "http/mux.h"
#include "http/request.h"
#include "support/daemon_server.h"
#include "support/instant_up.h"

namespace {

using namespace quorl;

constexpr int kOthers = 100;

// Up writes one line and closes; status, used ports and networks answer at
// once; everything else is the placeholder's.
class InstantEngine : public bench::InstantUpEngine {
 public:
  InstantEngine()
      : InstantUpEngine([](const ContextPtr&, const stack::Stack& st) -> Result<engine::StackStatus> {
          engine::StackStatus s;
          s.state = "running";
          engine::ContainerStatus c;
          c.name = st.name + "_app_1";
          c.service = "app";
          c.state = "running";
          c.addresses = {{"podman", "10.88.1.2"}};
          s.containers = std::vector{c};
          return s;
        }) {
    for (int i = 0; i < kOthers; ++i) used_[fmt::format("{}/tcp", 30000 + i)] = "other_app_1";
  }
  Result<engine::PortMap> UsedPorts(const ContextPtr&) override { return used_; }
  Result<std::vector<engine::Network>> Networks(const ContextPtr&) override {
    return std::vector<engine::Network>{};
  }

 private:
  engine::PortMap used_;
};

constexpr char kManifest[] = R"(services:
  web:
    image: registry.example/web:1
    ports:
      - "127.0.0.1:${WEB_PORT}:8080"
    volumes:
      - ${SITE}:/www
  worker:
    image: registry.example/web:1
    depends_on: [web]
    environment:
      - ADMIN_PASSWORD=${ADMIN_PASSWORD}
      - API_TOKEN=${API_TOKEN}
x-quorl:
  info:
    web_port: ${WEB_PORT}
  variables:
    - {name: WEB_PORT, type: port, default: 1}
    - {name: SITE, type: path}
    - {name: ADMIN_PASSWORD, type: secret}
    - {name: API_TOKEN, type: secret}
)";

void BM_InstallWith100Stacks(benchmark::State& state) {
  const std::string root = bench::FreshRoot("install-bench");
  SetLogSink([](std::string_view) {});  // a line per install would swamp the figures
  ::setenv("QUORL_STORAGE_BASE", (root + "/apps").c_str(), 1);
  auto manager = std::make_shared<stack::Manager>(root + "/stacks");
  for (int i = 0; i < kOthers; ++i) {
    stack::Stack st;
    st.name = fmt::format("other{:03}", i);
    st.compose = fmt::format(
        "services:\n  app:\n    image: registry.example/app{0}:1\n    ports:\n      - "
        "\"{1}:80\"\n    networks:\n      lan0:\n        ipv4_address: 10.0.{2}.{3}\n"
        "networks:\n  lan0: {{external: true}}\n",
        i, 20000 + i, i / 200, i % 200 + 10);
    (void)manager->Save(st);
    stack::State s;
    s.engine = "podman";
    s.desired_state = "running";
    (void)manager->SaveState(st.name, s);
  }

  auto backend = std::make_shared<InstantEngine>();
  // A free port for the app, so that its probe finds nothing.
  const int webPort = 40000 + ::getpid() % 20000;
  nlohmann::json body = {{"name", "Web"},
                         {"app_id", "web"},
                         {"manifest", kManifest},
                         {"values", {{"WEB_PORT", std::to_string(webPort)},
                                     {"SITE", "{{appdata}}/{{stack}}/site"}}}};
  const std::string text = body.dump();
  {
    auto server = bench::PodmanServer(root, manager, backend);
    server->setAddresses(daemon::preflightChecks(*server));
    // The live cache holds every other stack's status, as the event loop
    // keeps it.
    server->eventLoopPass();
    http::Mux api;
    server->routes(api);
    for (auto _ : state) {
      http::Request r("POST", "/api/apps/install");
      r.SetBody(std::make_unique<StringReader>(text), static_cast<std::int64_t>(text.size()));
      r.SetHost("box:3567");
      daemon::testing::RecordingWriter w;
      api.Serve(w, r);
      if (w.status() != 200 || !w.body.ends_with("[quorl] up\n")) {
        state.SkipWithError(w.body.c_str());
        break;
      }
      state.PauseTiming();
      (void)manager->Delete(w.headers().Get("X-Quorl-Stack-Id"));
      state.ResumeTiming();
    }
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_InstallWith100Stacks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
