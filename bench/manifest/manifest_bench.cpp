// Parse + ApplyChoices + Resolve of an app manifest with 30 services and 60
// variables (about 700 lines), the work an install does before it writes the
// stack. Target: under 5 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "manifest/manifest.h"
#include "manifest/resolve.h"

namespace {

// Builds about 700 lines of YAML: a leading comment, an anchor x-common merged into each of 30
// services through <<: *common, and for each service i a host port from PORT_i plus environment
// and volume values from TZ_i, SECRET_i and DATA_i.
std::string manifestText() {
  std::string t =
      "# A generated app for the benchmark\n\n"
      "x-common: &common\n  restart: unless-stopped\n  logging:\n    driver: json-file\n\n"
      "name: bench\nservices:\n";
  for (int i = 0; i < 30; ++i) {
    t += fmt::format(
        "  # service number {0}\n"
        "  svc{0}:\n"
        "    <<: *common\n"
        "    image: \"registry.example.com/team/app{0}:1.{0}.3\"\n"
        "    container_name: app-{0}\n"
        "    ports:\n"
        "      - \"${{PORT_{0}}}:80\"\n"
        "    environment:\n"
        "      TZ: ${{TZ_{0}}}\n"
        "      PASSWORD: ${{SECRET_{0}}}\n"
        "    volumes:\n"
        "      - ${{DATA_{0}}}:/data\n",
        i);
  }
  // Each i declares PORT_i (int, 1 to 65535, default 8000+i) and one more variable picked by i %
  // 3. For example, i=0 gives DATA_0 of type zfs_dataset defaulting to data, i=1 gives TZ_1 of
  // type string defaulting to ${TZ:-UTC}, and i=2 gives SECRET_2 of type secret with an empty
  // default, for 60 variables in all.
  t += "x-quorl:\n  info:\n    web_port: ${PORT_0}\n  variables:\n";
  for (int i = 0; i < 30; ++i) {
    t += fmt::format(
        "    - name: PORT_{0}\n      type: int\n      default: \"{1}\"\n      min: 1\n"
        "      max: 65535\n",
        i, 8000 + i);
    t += fmt::format(
        "    - name: {1}_{0}\n      type: {2}\n      default: \"{3}\"\n      label: Value {0}\n",
        i, i % 3 == 0 ? "DATA" : i % 3 == 1 ? "TZ" : "SECRET",
        i % 3 == 0 ? "zfs_dataset" : i % 3 == 1 ? "string" : "secret",
        i % 3 == 0 ? "data" : i % 3 == 1 ? "${TZ:-UTC}" : "");
  }
  // One choice, db, defaulting to pg. Its pg option adds an env entry, the DB_PASS secret, a db
  // service and a dependency of svc0 on that service.
  t +=
      "  choices:\n"
      "    - id: db\n      label: Database\n      default: pg\n      options:\n"
      "        - id: sqlite\n          label: SQLite\n"
      "        - id: pg\n          label: PostgreSQL\n"
      "          env: {DB: pg}\n          secrets: [DB_PASS]\n"
      "          services: |\n            db:\n              image: postgres\n"
      "          depends_on:\n            svc0: [db]\n";
  return t;
}

// The text is built once, outside the timed loop. Any failed step stops the benchmark with that
// step's error message.
void BM_ParseApplyResolve(benchmark::State& state) {
  const std::string text = manifestText();
  for (auto _ : state) {
    auto m = quorl::manifest::Parse(text);
    if (!m) {
      state.SkipWithError(m.error().message().c_str());
      return;
    }
    quorl::manifest::Values values;
    // i runs 0, 3, ..., 27, so the ten keys are SECRET_2, SECRET_5, ..., SECRET_29. These are
    // exactly the variables that the i % 3 == 2 branch made secret.
    for (int i = 0; i < 30; i += 3) values[fmt::format("SECRET_{}", i + 2)] = "given";
    auto chosen = m->ApplyChoices({}, values);
    if (!chosen) {
      state.SkipWithError(chosen.error().message().c_str());
      return;
    }
    auto r = m->Resolve(values, "bench", "/nonexistent/apps");
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->Env);
  }
}
BENCHMARK(BM_ParseApplyResolve)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
