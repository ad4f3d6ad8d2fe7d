// GET /api/stacks over 200 stacks with a fresh engine status, called as a
// handler (no network): the local work of one list request.
#include <benchmark/benchmark.h>

#include "daemon/test_writer.h"
#include "http/request.h"
#include "stacks_fixture.h"

namespace {

void BM_StackList200(benchmark::State& state) {
  quorl::bench::StacksFixture fx(200);
  for (auto _ : state) {
    quorl::http::Request r("GET", "/api/stacks");
    quorl::daemon::testing::RecordingWriter w;
    fx.server->handleStacksList(w, r);
    benchmark::DoNotOptimize(w.body);
  }
}
BENCHMARK(BM_StackList200)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts of one list: loading the stacks, and asking the status cache.
void BM_Load200(benchmark::State& state) {
  quorl::bench::StacksFixture fx(200);
  for (auto _ : state) {
    auto listed = fx.server->manager().List();
    for (auto& st : *listed) benchmark::DoNotOptimize(fx.server->manager().Get(st.name));
  }
}
BENCHMARK(BM_Load200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Status200(benchmark::State& state) {
  quorl::bench::StacksFixture fx(200);
  auto listed = *fx.server->manager().List();
  for (auto _ : state) {
    for (auto& st : listed) {
      benchmark::DoNotOptimize(
          fx.server->live().get(fx.server->backendFor(st), st, std::chrono::seconds(2)));
    }
  }
}
BENCHMARK(BM_Status200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
