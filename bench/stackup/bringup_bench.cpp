// The podman engine's own share of bringing a 50-service stack up: the whole
// bring-up routine (orphan clean-up, address release, image checks, compose,
// the container check, start) with every host command answering at once and
// a stand-in libpod socket answering at once. What is left is the engine's
// reading of the compose document and of podman's answers. Counter:
// listings_per_up, the container listings podman saw per bring-up.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/io.h"
#include "base/log.h"
#include "compose/project.h"
#include "engine/platform.h"
#include "engine/podman/backend.h"
#include "engine/podman/bringup.h"
#include "hostexec/fake_runner.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "stack/stack.h"

namespace {

using namespace quorl;
using nlohmann::json;

// Shared by the compose document and the libpod listing, so each service has a listed container.
constexpr int kServices = 50;

// Service i is svcNN with image tag ${TAG}, host port 9000+i, a bind mount, KEY from ${SECRET},
// the backend network and a dependency on svc00. For example, i=7 gives svc07 on port 9007.
std::string composeOf(int services) {
  std::string out = "services:\n";
  for (int i = 0; i < services; ++i) {
    out += fmt::format(
        "  svc{0:02}:\n    image: registry.example/app{0}:${{TAG}}\n    restart: unless-stopped\n"
        "    ports:\n      - \"{1}:80\"\n    volumes:\n      - /srv/svc{0}:/data\n"
        "    environment:\n      KEY: ${{SECRET}}\n    networks:\n      - backend\n"
        "    depends_on: [svc00]\n",
        i, 9000 + i);
  }
  out += "networks:\n  backend: {}\n";
  return out;
}

// libpod answering the container listing with the stack's containers (all
// created), every image as present and built for this host, no networks.
class StandInLibpod {
 public:
  // The server's handler captures this and routes to serve; the socket lives in a fresh mkdtemp
  // folder.
  explicit StandInLibpod(int services)
      : server_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {
    char tmpl[] = "/tmp/bringup-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    socket_ = dir_ + "/podman.sock";
    json list = json::array();
    // Each container is named big_svcNN_1, labelled with project big and its service, and in state
    // created, matching the stack named big below.
    for (int i = 0; i < services; ++i) {
      std::string svc = fmt::format("svc{:02}", i);
      list.push_back(
          {{"Id", fmt::format("{:064x}", i + 1)},
           {"Names", {"big_" + svc + "_1"}},
           {"State", "created"},
           {"Labels", {{"io.podman.compose.project", "big"}, {"io.podman.compose.service", svc}}},
           {"Created", "2026-12-12T08:00:00Z"}});
    }
    containers_ = list.dump();
    // The host platform string is split at its first slash into Os and Architecture, so every
    // image inspect reports an image built for this host.
    auto platform = engine::HostPlatform();
    auto slash = platform.find('/');
    image_ = json{{"Os", platform.substr(0, slash)}, {"Architecture", platform.substr(slash + 1)}}
                 .dump();
    auto l = http::Listener::Unix(socket_);
    // The serving thread starts only if the socket could be bound, which is why the destructor
    // checks joinable.
    if (l)
      thread_ =
          std::thread([this, l = std::move(*l)]() mutable { (void)server_.Serve(std::move(l)); });
  }
  ~StandInLibpod() {
    server_.Close();
    if (thread_.joinable()) thread_.join();
    std::filesystem::remove_all(dir_);
  }
  const std::string& socket() const { return socket_; }
  const std::string& dir() const { return dir_; }
  long listings() const { return listings_; }
  long imageInspects() const { return imageInspects_; }

 private:
  // Paths are matched by their ending or, for images, by containing /images/. Listings and image
  // inspects are counted, networks are always empty, and anything else gets 404.
  void serve(http::ResponseWriter& w, http::Request& r) {
    const std::string& path = r.path();
    if (path.ends_with("/containers/json")) {
      ++listings_;
      (void)w.Write(containers_);
    } else if (path.ends_with("/networks/json")) {
      (void)w.Write("[]");
    } else if (path.find("/images/") != std::string::npos) {
      ++imageInspects_;
      (void)w.Write(image_);
    } else {
      w.WriteHeader(404);
      (void)w.Write("{}");
    }
  }

  http::Server server_;
  std::string dir_, socket_, containers_, image_;
  std::atomic<long> listings_{0};
  std::atomic<long> imageInspects_{0};
  std::thread thread_;
};

void BM_PodmanBringUp50Services(benchmark::State& state) {
  SetLogSink([](std::string_view) {});
  StandInLibpod pod(kServices);
  hostexec::FakeRunner runner;
  // Commands whose second argument is ps get an empty JSON array; every other command succeeds
  // with no output.
  runner.SetHandler([](const hostexec::FakeRunner::Call& c) {
    // The storage listing is JSON; everything else may print nothing.
    if (c.argv.size() > 1 && c.argv[1] == "ps")
      return std::optional(hostexec::FakeRunner::Ok("[]"));
    return std::optional(hostexec::FakeRunner::Ok());
  });
  // Network folders sit under the socket's folder and are removed with it. The probes report no
  // jail, nothing listening, empty logs and no addresses, and free space is 2^40 bytes.
  podman::HostDeps deps;
  deps.runner = &runner;
  deps.net.configDir = pod.dir() + "/cni";
  deps.net.leaseDir = pod.dir() + "/leases";
  deps.net.resultDir = pod.dir() + "/results";
  deps.net.runner = &runner;
  deps.probes.jailOf = [](const ContextPtr&, const std::string&) { return std::string(); };
  deps.probes.listening = [](const ContextPtr&, const std::string&, const std::string&,
                             std::int64_t) { return false; };
  deps.probes.logTail = [](const ContextPtr&, const std::string&) { return std::string(); };
  deps.probes.jailAddresses = [](const ContextPtr&, const std::string&) {
    return std::vector<std::string>{};
  };
  deps.freeSpace = [](const std::string&) -> Result<std::uint64_t> { return 1ull << 40; };
  podman::Backend backend(pod.socket(), deps);

  stack::Stack st;
  st.name = "big";
  st.dir = pod.dir();
  st.compose = composeOf(kServices);
  st.env = "TAG=1\nSECRET=s\n";
  // Counts are taken before the loop so that the counters cover only the timed bring-ups.
  long before = pod.listings();
  long inspectsBefore = pod.imageInspects();
  for (auto _ : state) {
    StringWriter w;
    // readProject runs inside the loop, so parsing the compose document is part of each timing.
    // Any [error] in the output stops the benchmark.
    podman::bringUp(backend, Context::Background(), w, st, podman::readProject(st),
                    podman::UpMode::kPlain, {});
    if (w.str().find("[error]") != std::string::npos) state.SkipWithError(w.str().c_str());
  }
  // Counts per bring-up; for example, 100 listings over 50 iterations give 2.
  state.counters["listings_per_up"] =
      static_cast<double>(pod.listings() - before) / static_cast<double>(state.iterations());
  state.counters["image_inspects_per_up"] =
      static_cast<double>(pod.imageInspects() - inspectsBefore) /
      static_cast<double>(state.iterations());
}
BENCHMARK(BM_PodmanBringUp50Services)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
