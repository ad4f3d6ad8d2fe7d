// Listing the stacks directory: read on every dashboard refresh and every
// status poll, so it must stay cheap with many stacks.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file.h"
#include "stack/manager.h"

namespace {

using quorl::stack::Manager;
using quorl::stack::State;

// A stacks directory with n stacks, each with compose.yaml, .env, an icon and
// a realistic state record.
std::string MakeStacks(int n) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "stack-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  const std::string stacks = tmpl + "/stacks";
  Manager m(stacks);
  for (int i = 0; i < n; ++i) {
    const std::string name = "app-" + std::to_string(i);
    const std::string dir = stacks + "/" + name;
    if (!quorl::MakeDirs(dir) ||
        !quorl::WriteFileAtomic(dir + "/compose.yaml", "services:\n  web:\n    image: nginx\n") ||
        !quorl::WriteFileAtomic(dir + "/.env", "A=1\n") ||
        !quorl::WriteFileAtomic(dir + "/icon.png", "png")) {
      std::abort();
    }
    State s;
    s.origin = {"catalog", name, "", "", ""};
    s.desired_state = "running";
    s.engine = "podman";
    s.display_name = "App " + std::to_string(i);
    s.group = "Media";
    s.order = i + 1;
    s.installed_at = "2025-01-31T09:05:00Z";
    s.updated_at = "2025-02-01T10:00:00Z";
    s.choices = {{"size", "small"}, {"db", "postgres"}};
    s.secret_sums = {{"DB_PASSWORD", "sha256:0123456789abcdef"}};
    s.pending_services = {"web"};
    if (!m.SaveState(name, s)) std::abort();
  }
  return tmpl;
}

// Removes the benchmark's folder when the program ends.
struct Fixture {
  std::string root = MakeStacks(1000);
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

void BM_List1000(benchmark::State& state) {
  static const Fixture fixture;
  const std::string& root = fixture.root;
  Manager m(root + "/stacks");
  for (auto _ : state) {
    auto list = m.List();
    if (!list || list->size() != 1000) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_List1000)->Unit(benchmark::kMillisecond);

}  // namespace
