// The disk rows of 500 images and 1,000 containers, printed by a stand-in
// podman script on PATH, next to the slowest of its four listings alone (the
// disk rows should take about that plus 50 ms); and a left-over scan of 50
// folders of 10,000 small files each, every folder sized within its second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cleanup/leftovers.h"
#include "engine/podman/backend.h"
#include "engine/podman/maintenance.h"
#include "hostexec/runner.h"
#include "stack/manager.h"

namespace {

using namespace quorl;
using nlohmann::json;
namespace fs = std::filesystem;

// A folder with the stand-in podman and its canned listings; PATH points at it.
struct FakePodman {
  // Built once per process through fake(), so the script and its listings are written only once.
  FakePodman() {
    char tmpl[] = "/tmp/cleanup-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    json images = json::array();
    // 500 images with sizes of 1,000,000 + i bytes. Their container counts cycle 0, 1, 2.
    for (int i = 0; i < 500; ++i) {
      images.push_back({{"Id", fmt::format("{:064x}", i)},
                        {"Names", {fmt::format("localhost/img{}:1", i)}},
                        {"Size", 1000000 + i},
                        {"Containers", i % 3}});
    }
    json ps = json::array();
    // 1,000 containers: every tenth is in "storage" state (100 of them), and the rest alternate
    // between running (odd) and exited (even). The project label puts four containers in each
    // project, p0 to p249.
    for (int i = 0; i < 1000; ++i) {
      ps.push_back({{"Id", fmt::format("{:064x}", i)},
                    {"Names", {fmt::format("c{}", i)}},
                    {"State", i % 10 == 0 ? "storage" : (i % 2 ? "running" : "exited")},
                    {"Image", "localhost/img1:1"},
                    {"Labels", {{"io.podman.compose.project", fmt::format("p{}", i / 4)}}}});
    }
    json vols = json::array();
    for (int i = 0; i < 200; ++i) vols.push_back({{"Name", fmt::format("v{}", i)}});
    std::ofstream(dir + "/images.json") << images.dump();
    std::ofstream(dir + "/ps.json") << ps.dump();
    std::ofstream(dir + "/volumes.json") << vols.dump();
    // The script matches only the first three arguments. For example, "ps -a --external --format
    // json" hits the 'ps -a --external' branch, a volume listing with --filter gets an empty
    // array, and anything else exits with 125.
    std::ofstream(dir + "/podman") << "#!/bin/sh\n"
                                      "here=$(dirname \"$0\")\n"
                                      "case \"$1 $2 $3\" in\n"
                                      "  'images --format json') cat \"$here/images.json\" ;;\n"
                                      "  'ps -a --external') cat \"$here/ps.json\" ;;\n"
                                      "  'volume ls --format') cat \"$here/volumes.json\" ;;\n"
                                      "  'volume ls --filter') echo '[]' ;;\n"
                                      "  *) exit 125 ;;\n"
                                      "esac\n";
    ::chmod((dir + "/podman").c_str(), 0755);
    std::string path = dir + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
  }
  ~FakePodman() { fs::remove_all(dir); }
  std::string dir;
};

// A function-local static is created on first call and destroyed at exit, which removes the
// folder. Each benchmark calls it before its loop, so PATH is already set when timing starts.
FakePodman& fake() {
  static FakePodman f;
  return f;
}

void BM_SlowestListing(benchmark::State& state) {
  fake();
  for (auto _ : state) {
    json out;
    // The same arguments as the script's ps branch, so this times the 1,000-container listing on
    // its own.
    auto st = podman::listJSON(hostexec::Default(), Context::Background(), out,
                               {"ps", "-a", "--external", "--format", "json"});
    if (!st) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SlowestListing)->Unit(benchmark::kMillisecond);

void BM_DiskUsage(benchmark::State& state) {
  fake();
  podman::Backend backend("/nonexistent.sock");
  for (auto _ : state) {
    auto rows = backend.DiskUsage(Context::Background());
    if (!rows) state.SkipWithError("disk usage failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_DiskUsage)->Unit(benchmark::kMillisecond);

void BM_LeftoverScan(benchmark::State& state) {
  // range(0) is the number of folders and range(1) the number of files per folder (50 and 10,000
  // as registered).
  const int folders = static_cast<int>(state.range(0));
  const int files = static_cast<int>(state.range(1));
  char tmpl[] = "/tmp/leftover-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  fs::create_directories(dir + "/stacks");
  for (int f = 0; f < folders; ++f) {
    std::string folder = fmt::format("{}/apps/old{:02}", dir, f);
    for (int i = 0; i < files; ++i) {
      // Files are grouped 1,000 to a subfolder: file i goes to d{i/1000}, so f2500 lands in d2,
      // and 10,000 files fill d0 to d9.
      if (i % 1000 == 0) fs::create_directories(fmt::format("{}/d{}", folder, i / 1000));
      std::ofstream(fmt::format("{}/d{}/f{}", folder, i / 1000, i)) << "data";
    }
  }
  stack::Manager store(dir + "/stacks");
  cleanup::LeftoverDeps deps;
  deps.store = &store;
  // Only the apps folder is scanned. The stack store is empty, so every old folder should come
  // back as a leftover.
  deps.locations = {dir + "/apps"};
  // The total builds up over all iterations. With 3 iterations of 50 folders it can reach 150.
  int cut = 0;
  for (auto _ : state) {
    auto found = cleanup::FindLeftovers(Context::Background(), deps);
    if (!found || found->folders.size() != static_cast<std::size_t>(folders)) {
      state.SkipWithError("scan failed");
      break;
    }
    // A folder whose `more` flag is set was counted as cut short.
    for (const auto& d : found->folders) cut += d.more ? 1 : 0;
  }
  state.counters["cutShort"] = cut;
  fs::remove_all(dir);
}
// Three iterations only, since each scan walks 500,000 files.
BENCHMARK(BM_LeftoverScan)->Args({50, 10000})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
