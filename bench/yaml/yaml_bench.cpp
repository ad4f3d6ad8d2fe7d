// Parse + write of a 200-service compose document (about 6,000 lines),
// against libyaml's own parse + emit of the same text in the same run.
// Target: under 20 ms, and within 1.5 times libyaml. The ratio is printed.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <yaml.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "yaml/emitter.h"
#include "yaml/parser.h"

namespace {

std::string composeText() {
  std::string t =
      "# Generated stack for the benchmark\n\n"
      "x-common: &common\n  restart: unless-stopped\n  logging:\n    driver: json-file\n\n"
      "services:\n";
  for (int i = 0; i < 200; ++i) {
    t += fmt::format(
        "  # service number {0}\n"
        "  svc{0}:\n"
        "    <<: *common\n"
        "    image: \"registry.example.com/team/app{0}:1.{0}.3\"\n"
        "    container_name: app-{0}\n"
        "    hostname: app{0}.local  # resolvable name\n"
        "    command: [\"serve\", \"--port\", \"80{0:02}\"]\n"
        "    ports:\n"
        "      - \"{1}:80\"\n"
        "      - \"{2}:443\"\n"
        "    environment:\n"
        "      TZ: Europe/Paris\n"
        "      APP_NAME: app{0}\n"
        "      DEBUG: \"false\"\n"
        "      WORKERS: 4\n"
        "      DATABASE_URL: postgres://user:pass@db{0}:5432/app\n"
        "    volumes:\n"
        "      - ./data/app{0}:/var/lib/app\n"
        "      - config{0}:/etc/app:ro\n"
        "    networks:\n"
        "      front:\n"
        "        ipv4_address: 10.0.{0}.5\n"
        "        aliases:\n"
        "          - app{0}\n"
        "      back:\n"
        "    depends_on:\n"
        "      - db\n"
        "    labels:\n"
        "      com.example.description: \"App number {0}\"\n"
        "      com.example.team: platform\n"
        "    healthcheck:\n"
        "      test: |\n"
        "        curl -f http://localhost/health\n"
        "      interval: 30s\n"
        "\n",
        i, 10000 + i, 20000 + i);
  }
  t += "networks:\n  front: {}\n  back:\n    external: true\n";
  return t;
}

const std::string& text() {
  static const std::string t = composeText();
  return t;
}

void ours() {
  auto doc = quorl::yaml::Parse(text());
  if (!doc) std::abort();
  auto out = quorl::yaml::Encode(*doc);
  if (!out) std::abort();
  benchmark::DoNotOptimize(out->data());
}

int writeToString(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<char*>(buffer), size);
  return 1;
}

// libyaml's parse + emit: every event read is handed to the emitter.
void libyaml() {
  yaml_parser_t parser;
  yaml_emitter_t emitter;
  yaml_parser_initialize(&parser);
  yaml_emitter_initialize(&emitter);
  std::string out;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text().data()),
                               text().size());
  yaml_emitter_set_output(&emitter, writeToString, &out);
  yaml_emitter_set_indent(&emitter, 2);
  yaml_emitter_set_unicode(&emitter, 1);
  for (;;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&parser, &ev)) std::abort();
    bool end = ev.type == YAML_STREAM_END_EVENT;
    if (!yaml_emitter_emit(&emitter, &ev)) std::abort();
    if (end) break;
  }
  yaml_emitter_delete(&emitter);
  yaml_parser_delete(&parser);
  benchmark::DoNotOptimize(out.data());
}

void BM_ParseWrite(benchmark::State& state) {
  for (auto _ : state) ours();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ParseWrite)->Unit(benchmark::kMillisecond);

void BM_LibyamlParseEmit(benchmark::State& state) {
  for (auto _ : state) libyaml();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_LibyamlParseEmit)->Unit(benchmark::kMillisecond);

double millis(void (*f)()) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  int lines = 0;
  for (char c : text()) lines += c == '\n';
  // Best of interleaved runs, so that a busy machine slows both alike.
  double a = 1e9, b = 1e9;
  for (int i = 0; i < 40; ++i) {
    a = std::min(a, millis(ours));
    b = std::min(b, millis(libyaml));
  }
  std::printf(
      "document: %d lines; ours %.2f ms (target < 20 ms), libyaml %.2f ms, ratio %.2f "
      "(target <= 1.5)\n",
      lines, a, b, a / b);
  return 0;
}
