// GET /catalog/catalog.json over three catalogs of 500 apps each (every app
// with an icon file), served by the daemon's router on a loopback server and
// asked by an HTTP client: the latency of the App Store's list, p50 and p99
// in the counters (milliseconds). The second benchmark asks the same while
// a refresh of a fourth catalog, whose server takes 5 s per answer, runs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "catalog/cache.h"
#include "catalog/fake_server.h"
#include "daemon/server.h"
#include "daemon/startup.h"
#include "http/client.h"
#include "http/mux.h"
#include "http/server.h"

namespace {

using namespace quorl;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kCatalogs = 3;
constexpr int kApps = 500;

// In fmt, doubled braces produce literal braces. The text is built by hand, one app after another,
// separated by commas.
std::string catalogText(int c) {
  std::string apps;
  // Every fifth index keeps its own number, so app-0, app-5, … app-495 appear in all three
  // catalogs (100 shared ids). The other indices are offset by c * 500; for example, catalog 2's
  // index 7 becomes app-1007.
  for (int i = 0; i < kApps; ++i) {
    if (i > 0) apps += ",";
    // Every catalog lists some apps of the others, so entries merge.
    int id = (i % 5 == 0) ? i : c * kApps + i;
    apps += fmt::format(
        R"({{"id":"app-{0}","name":"App {0}","description":"A self-hosted application number {0} )"
        R"(with a description long enough to look like the real ones in a catalog.",)"
        R"("image":"registry.example/apps/app-{0}","version":"1.{0}.0","class":"web",)"
        R"("os":["freebsd","linux"],"upstream_url":"https://example.org/app-{0}",)"
        R"("web_url":"https://app-{0}.example.org","icon":"icons/app-{0}.svg",)"
        R"("variants":[{{"id":"1.{0}","label":"Stable","default":true,"aliases":["latest"]}},)"
        R"({{"id":"2.{0}-beta","label":"Beta"}}],"parts":{{"db":"postgres"}}}})",
        id);
  }
  return fmt::format(R"({{"icon":"icon.svg","os":["freebsd"],"apps":[{}]}})", apps);
}

// Lays out the catalogs on disk, builds the cache and daemon server over them, and serves the
// daemon's routes on a loopback port from its own thread. The destructor undoes this in reverse
// order.
struct Fixture {
  fs::path tmp;
  std::shared_ptr<catalog::Cache> cat;
  std::unique_ptr<daemon::Server> server;
  http::Mux api, root;
  std::unique_ptr<http::Server> http;
  std::thread serving;
  std::string url;

  // Extra sources are appended after the three local catalogs. No files are written for them here.
  explicit Fixture(std::vector<catalog::Source> extra = {}) {
    char tmpl[] = "/tmp/quorl-catalog-bench-XXXXXX";
    tmp = ::mkdtemp(tmpl);
    const std::string dataRoot = (tmp / "quorl").string();
    fs::create_directories(dataRoot + "/stacks");
    std::vector<catalog::Source> sources;
    for (int c = 0; c < kCatalogs; ++c) {
      std::string id = "cat" + std::to_string(c);
      sources.push_back({id, "Catalog " + std::to_string(c), "https://catalog.example/" + id});
      const std::string dir = dataRoot + "/catalog/" + id;
      (void)MakeDirs(dir + "/icons");
      (void)WriteFileAtomic(dir + "/catalog.json", catalogText(c));
      (void)WriteFileAtomic(dir + "/icon.svg", "<svg/>");
      // Uses the same id formula as catalogText, so every icon path named in a catalog exists on
      // disk.
      for (int i = 0; i < kApps; ++i) {
        int app = (i % 5 == 0) ? i : c * kApps + i;
        (void)WriteFileAtomic(dir + "/icons/app-" + std::to_string(app) + ".svg", "<svg/>");
      }
    }
    for (auto& s : extra) sources.push_back(std::move(s));
    cat = std::make_shared<catalog::Cache>(dataRoot + "/catalog", sources, catalog::ClientFor(30s));
    cat->SetRunsOn(daemon::runsOnThisHost());
    // The configured address is not the one served. The HTTP server below serves on its own
    // listener, with an empty backend set.
    server = std::make_unique<daemon::Server>(
        daemon::ServerConfig{dataRoot, dataRoot + "/stacks", "127.0.0.1:0", {}},
        std::make_shared<stack::Manager>(dataRoot + "/stacks"), cat, daemon::BackendSet{});
    daemon::registerRoutes(*server, api, root);
    http = std::make_unique<http::Server>(root.AsHandler());
    // Port 0 lets the kernel choose a free port, and the URL is then built from the port actually
    // bound.
    auto l = http::Listener::Tcp("127.0.0.1:0");
    url = "http://127.0.0.1:" + std::to_string(l->port()) + "/catalog/catalog.json";
    serving = std::thread([this, l = std::move(*l)]() mutable { (void)http->Serve(std::move(l)); });
  }
  // Close must come before join, because join waits for Serve to return. Removal errors are
  // ignored through the error_code.
  ~Fixture() {
    http->Close();
    serving.join();
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
};

// Times each request; reports p50 and p99 in milliseconds.
void measure(benchmark::State& state, const std::string& url) {
  http::ClientOptions options;
  options.timeout = 10s;
  http::Client client(options);
  http::ClientRequest req;
  req.url = url;
  // Latencies are kept per request in milliseconds and sorted once after the loop.
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto resp = client.Do(req);
    // The duration is recorded before the status is checked. A failed request returns at once and
    // sets no counters.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!resp || resp->status != 200) {
      state.SkipWithError("request failed");
      return;
    }
    // body_kB reports the size of the last answer only.
    bytes = resp->body.size();
  }
  std::sort(ms.begin(), ms.end());
  // The index is q times the count, clamped to the last element. With 300 iterations, p50 is
  // ms[150] and p99 is ms[297]; q = 1 would give 300, clamped to 299.
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * ms.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["body_kB"] = static_cast<double>(bytes) / 1024;
}

void BM_MergedList(benchmark::State& state) {
  Fixture fx;
  measure(state, fx.url);
}
// The fixed 300 iterations leave three samples above the p99 entry.
BENCHMARK(BM_MergedList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

// The merged list alone, without the network: the handler's own work.
void BM_MergedInProcess(benchmark::State& state) {
  Fixture fx;
  for (auto _ : state) benchmark::DoNotOptimize(fx.cat->Merged());
}
BENCHMARK(BM_MergedInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// The merged list made again from the files (the answer after a refresh).
void BM_MergedRebuilt(benchmark::State& state) {
  Fixture fx;
  for (auto _ : state) {
    fx.cat->SetRunsOn(daemon::runsOnThisHost());  // forgets the kept answer
    benchmark::DoNotOptimize(fx.cat->Merged());
  }
}
BENCHMARK(BM_MergedRebuilt)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MergedListDuringSlowRefresh(benchmark::State& state) {
  catalog::testing::FakeCatalogServer slow;
  // The fourth catalog lists two apps whose icons are also served, so the refresh has more than
  // one file to fetch.
  slow.Set("/slow/catalog.json", R"({"apps":[{"id":"s1","icon":"icons/s1.svg"},)"
                                 R"({"id":"s2","icon":"icons/s2.svg"}]})");
  slow.Set("/slow/icons/s1.svg", "<svg/>");
  slow.Set("/slow/icons/s2.svg", "<svg/>");
  slow.SetDelay(5000ms);
  // The slow source is appended after the three local catalogs as "slow".
  Fixture fx({{"slow", "Slow", slow.URL("/slow")}});
  auto ctx = Context::WithCancel(Context::Background());
  // The refresh runs on its own thread under a cancellable context, so the timed requests overlap
  // it.
  std::thread refresh([&] { (void)fx.cat->RefreshOne(ctx, "slow"); });
  while (slow.Count("/slow/catalog.json") == 0) std::this_thread::sleep_for(1ms);
  // Measuring starts only after the slow server has counted a catalog request, so every timed
  // request falls while the refresh is in flight.
  measure(state, fx.url);
  ctx->Cancel();
  refresh.join();
}
BENCHMARK(BM_MergedListDuringSlowRefresh)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
