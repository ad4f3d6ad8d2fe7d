// The adoption listing with 100 plain containers. The stand-in podman answers
// each inspect after a delay (the argument, in milliseconds) to stand for the
// real service's time per inspect; the pool of inspects hides most of it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "adopt/adopt.h"
#include "engine/podman/backend.h"
#include "hostexec/runner.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"

namespace quorl {
namespace {

using nlohmann::json;

constexpr int kContainers = 100;

class StandIn {
 public:
  // Both canned answers are built once, before the serving thread starts, and are never changed
  // afterwards. The handler reads list_ and inspect_ from that thread without a lock, and each
  // request only writes a prepared string.
  explicit StandIn(std::chrono::milliseconds inspectDelay) {
    char tmpl[] = "/tmp/adopt-bench-XXXXXX";
    // mkdtemp fills in the six X's of tmpl in place. The folder holds only the socket, and the
    // destructor removes it whole.
    dir_ = mkdtemp(tmpl);
    socket_ = dir_ + "/podman.sock";
    json list = json::array();
    for (int i = 0; i < kContainers; ++i) {
      // Ids are the index written as 64 hex digits; for example, i = 26 gives 62 zeros followed by
      // "1a". Names are padded to three digits (app007). Odd indices are running and even ones
      // exited, so there are 50 of each.
      list.push_back({{"Id", fmt::format("{:064x}", i)},
                      {"Names", {fmt::format("app{:03}", i)}},
                      {"Image", "docker.io/library/nginx:1.27"},
                      {"State", i % 2 ? "running" : "exited"},
                      {"Labels", json::object()}});
    }
    list_ = list.dump();
    // Every inspect gets this same answer, whichever container is asked for. It carries a create
    // command with a port, two environment values, two volumes, a restart policy and a label, plus
    // one named-volume mount.
    inspect_ = json{{"Config",
                     {{"CreateCommand",
                       {"podman",
                        "run",
                        "-d",
                        "--name",
                        "app",
                        "-p",
                        "8080:80",
                        "-e",
                        "TZ=UTC",
                        "-e",
                        "MODE=prod",
                        "-v",
                        "data:/data",
                        "-v",
                        "/srv/app:/srv",
                        "--restart",
                        "always",
                        "-l",
                        "com.example.role=web",
                        "docker.io/library/nginx:1.27"}}}},
                    {"Mounts", {{{"Type", "volume"}, {"Name", "data"}, {"Destination", "/data"}}}}}
                   .dump();
    server_ = std::make_unique<http::Server>(
        [this, inspectDelay](http::ResponseWriter& w, http::Request& r) {
          w.headers().Set("Content-Type", "application/json");
          // Only the listing path answers at once. Any other path counts as an inspect and sleeps
          // the configured delay first, so the delay is paid once per inspect and never for the
          // listing.
          if (r.path().ends_with("/containers/json")) {
            (void)w.Write(list_);
            return;
          }
          std::this_thread::sleep_for(inspectDelay);
          (void)w.Write(inspect_);
        });
    // The listener is bound before the constructor returns, so the socket exists as soon as the
    // backend is created. A failed bind aborts the whole benchmark.
    auto l = http::Listener::Unix(socket_);
    if (!l) std::abort();
    serving_ =
        std::thread([this, l = std::move(*l)]() mutable { (void)server_->Serve(std::move(l)); });
  }
  ~StandIn() {
    // Close has to come first, because join waits for Serve to return. The folder is removed only
    // after the socket is no longer served.
    server_->Close();
    serving_.join();
    std::filesystem::remove_all(dir_);
  }
  const std::string& socket() const { return socket_; }

 private:
  std::string dir_, socket_, list_, inspect_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

// The web hint, icon copying and detached start all do nothing here. The one podman engine is the
// only source of data for the listing.
class BenchHost : public adopt::Host {
 public:
  BenchHost(engine::BackendPtr b, const std::string& stacks)
      : backend_(std::move(b)), store_(stacks) {}
  stack::Manager& store() override { return store_; }
  std::vector<std::pair<std::string, engine::BackendPtr>> engines() override {
    return {{"podman", backend_}};
  }
  engine::BackendPtr backend(const std::string&) override { return backend_; }
  std::string defaultEngine() override { return "podman"; }
  std::optional<adopt::WebPortHint> webHint(const ContextPtr&, const engine::BackendPtr&,
                                            const std::string&, const std::string&,
                                            const std::string&) override {
    return std::nullopt;
  }
  void copyAppIcon(const std::string&, const std::string&) override {}
  void startDetached(const std::string&) override {}
  hostexec::Runner& runner() override { return hostexec::Default(); }
  Clock& clock() override { return RealClock(); }

 private:
  engine::BackendPtr backend_;
  stack::Manager store_;
};

void BM_AdoptList100(benchmark::State& state) {
  // state.range(0) is the inspect delay in milliseconds (0 or 5, per the registration below). With
  // 5 ms and 100 containers, inspects made one after another would take at least 500 ms.
  StandIn pod(std::chrono::milliseconds(state.range(0)));
  char tmpl[] = "/tmp/adopt-bench-stacks-XXXXXX";
  std::string stacks = mkdtemp(tmpl);
  auto backend = std::make_shared<podman::Backend>(pod.socket());
  BenchHost host(backend, stacks);
  for (auto _ : state) {
    auto list = adopt::List(host, Context::Background());
    if (list.size() != kContainers || list[0].contains("error")) {
      state.SkipWithError("unexpected listing");
      break;
    }
    benchmark::DoNotOptimize(list);
  }
  std::filesystem::remove_all(stacks);
}
// Real time is used because the delay is spent sleeping on the server's thread, not as CPU time of
// the benchmark thread.
BENCHMARK(BM_AdoptList100)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorl

BENCHMARK_MAIN();
