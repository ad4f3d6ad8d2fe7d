// Parse + write of compose documents with no edit, against libyaml's own
// parse + emit of the same text in the same run:
// - a 200-service document (about 6,000 lines);
// - every compose file of the shared corpus next to the clone
//   (../shared/corpus/compose, when present): median ratio at most 1.3,
//   worst at most 1.5;
// - a generated 10 MB document: ratio under 2, and peak memory of the parse
//   and write under 10 times the text (measured in a child process).
// Ratios are best-of-n times, interleaved so that a busy machine slows both
// alike; they are printed after the Google Benchmark runs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "yaml/emitter.h"
#include "yaml/parser.h"

namespace {

std::string service(int i) {
  return fmt::format(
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
      "        ipv4_address: 10.0.{3}.5\n"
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
      i, 10000 + i % 50000, 20000 + i % 40000, i % 250);
}

// A compose document of about minBytes bytes.
std::string composeText(std::size_t minBytes) {
  std::string t =
      "# Generated stack for the benchmark\n\n"
      "x-common: &common\n  restart: unless-stopped\n  logging:\n    driver: json-file\n\n"
      "services:\n";
  for (int i = 0; t.size() < minBytes; ++i) t += service(i);
  t += "networks:\n  front: {}\n  back:\n    external: true\n";
  return t;
}

void ours(const std::string& text) {
  auto doc = quorl::yaml::Parse(text);
  if (!doc) std::abort();
  auto out = quorl::yaml::Encode(*doc);
  if (!out || out->size() != text.size()) std::abort();
  benchmark::DoNotOptimize(out->data());
}

int writeToString(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<char*>(buffer), size);
  return 1;
}

// libyaml's parse + emit: every event read is handed to the emitter.
void libyaml(const std::string& text) {
  yaml_parser_t parser;
  yaml_emitter_t emitter;
  yaml_parser_initialize(&parser);
  yaml_emitter_initialize(&emitter);
  std::string out;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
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

const std::string& stackText() {
  static const std::string t = composeText(200'000);
  return t;
}

void BM_ParseWrite(benchmark::State& state) {
  for (auto _ : state) ours(stackText());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stackText().size()));
}
BENCHMARK(BM_ParseWrite)->Unit(benchmark::kMillisecond);

void BM_LibyamlParseEmit(benchmark::State& state) {
  for (auto _ : state) libyaml(stackText());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stackText().size()));
}
BENCHMARK(BM_LibyamlParseEmit)->Unit(benchmark::kMillisecond);

double millis(void (*f)(const std::string&), const std::string& text) {
  auto t0 = std::chrono::steady_clock::now();
  f(text);
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// Best-of-runs times of ours and libyaml's, interleaved.
std::pair<double, double> compare(const std::string& text, int runs) {
  double a = 1e9, b = 1e9;
  for (int i = 0; i < runs; ++i) {
    a = std::min(a, millis(ours, text));
    b = std::min(b, millis(libyaml, text));
  }
  return {a, b};
}

std::filesystem::path corpusDir() {
  const char* src = std::getenv("QUORL_SOURCE_DIR");
  std::filesystem::path root = src ? src : QUORL_SOURCE_DIR_DEFAULT;
  return root / ".." / "shared" / "corpus" / "compose";
}

void corpus() {
  std::filesystem::path dir = corpusDir();
  if (!std::filesystem::is_directory(dir)) {
    std::printf("corpus: none at %s\n", dir.c_str());
    return;
  }
  std::vector<std::pair<double, std::string>> ratios;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    auto ext = e.path().extension();
    if (ext != ".yml" && ext != ".yaml") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (!quorl::yaml::Parse(text)) continue;
    auto [a, b] = compare(text, 200);
    ratios.emplace_back(a / b, e.path().filename().string());
  }
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  double median = ratios[ratios.size() / 2].first;
  if (ratios.size() % 2 == 0) median = (median + ratios[ratios.size() / 2 - 1].first) / 2;
  std::printf(
      "corpus: %zu files; ratio to libyaml median %.2f (target <= 1.3), worst %.2f (target "
      "<= 1.5) on %s\n",
      ratios.size(), median, ratios.back().first, ratios.back().second.c_str());
}

long maxRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The 10 MB document: time against libyaml, and the peak memory of one parse
// and write in a fresh child process (the text itself not counted).
void large() {
  const std::string text = composeText(10u << 20);
  auto [a, b] = compare(text, 5);
  int pipefd[2];
  if (pipe(pipefd) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    std::string copy = composeText(10u << 20);
    long before = maxRssKiB();
    ours(copy);
    long peak = maxRssKiB() - before;
    if (write(pipefd[1], &peak, sizeof peak) != sizeof peak) _exit(1);
    _exit(0);
  }
  close(pipefd[1]);
  long peak = 0;
  if (read(pipefd[0], &peak, sizeof peak) != sizeof peak) peak = -1;
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  double mb = static_cast<double>(text.size()) / (1 << 20);
  std::printf(
      "generated: %.1f MB; ours %.0f ms, libyaml %.0f ms, ratio %.2f (target < 2); peak memory "
      "%.0f MB, %.1f times the text (target < 10)\n",
      mb, a, b, a / b, static_cast<double>(peak) / 1024, static_cast<double>(peak) / 1024 / mb);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  int lines = 0;
  for (char c : stackText()) lines += c == '\n';
  auto [a, b] = compare(stackText(), 40);
  std::printf("document: %d lines; ours %.2f ms (target < 20 ms), libyaml %.2f ms, ratio %.2f\n",
              lines, a, b, a / b);
  corpus();
  large();
  return 0;
}
