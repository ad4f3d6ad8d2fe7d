// POST /api/stacks/{name}/up of a stack of 50 services through the API
// router, called as a handler (no network), with an engine whose Up answers
// one line at once: what the daemon itself spends on an up (loading the
// stack, the lock, the pending services, the desired state, the outcome).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include "base/io.h"
#include "daemon/fake_backend.h"
#include "daemon/server.h"
#include "daemon/test_writer.h"
#include "http/mux.h"
#include "http/request.h"
#include "support/daemon_server.h"
#include "support/instant_up.h"

namespace {

using namespace quorl;

constexpr int kServices = 50;

std::string composeOf(int services) {
  std::string out = "services:\n";
  for (int i = 0; i < services; ++i) {
    out += fmt::format(
        "  svc{0:02}:\n    image: registry.example/app{0}:${{TAG}}\n    restart: unless-stopped\n"
        "    ports:\n      - \"{1}:80\"\n    volumes:\n      - /srv/svc{0}:/data\n"
        "    environment:\n      KEY: ${{SECRET}}\n    depends_on: [svc00]\n",
        i, 9000 + i);
  }
  return out;
}

void BM_Up50Services(benchmark::State& state) {
  const std::string root = bench::FreshRoot("stackup-bench");
  auto manager = std::make_shared<stack::Manager>(root + "/stacks");
  stack::Stack st;
  st.name = "big";
  st.compose = composeOf(kServices);
  st.env = "TAG=1\nSECRET=s\n";
  (void)manager->Save(st);
  stack::State s;
  s.engine = "podman";
  s.desired_state = "running";
  s.pending_services = {"svc01", "svc02"};
  (void)manager->SaveState(st.name, s);

  auto backend = std::make_shared<bench::InstantUpEngine>(
      [](const ContextPtr&, const stack::Stack&) -> Result<engine::StackStatus> {
        return engine::StackStatus{};
      });
  {
    auto server = bench::PodmanServer(root, manager, backend);
    http::Mux api;
    server->routes(api);
    for (auto _ : state) {
      http::Request r("POST", "/api/stacks/big/up");
      daemon::testing::RecordingWriter w;
      api.Serve(w, r);
      if (w.status() != 200) state.SkipWithError(w.body.c_str());
      benchmark::DoNotOptimize(w.body);
    }
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_Up50Services)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
