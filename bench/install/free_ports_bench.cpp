// GET /api/ports/free when the host drops what the probes send: ports held
// by the default engine's containers, and above each of them a loopback
// listener whose queue is full, so that every connection attempt waits out
// its whole limit as it would on an address that drops packets. Ten held
// ports must be answered within the route's 10 s; with 64 held ports the
// answer comes at the 10 s bound with what was found by then. Counters:
// answered (ports in the answer) and suggested (those with a free port).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "daemon/fake_backend.h"
#include "daemon/server.h"
#include "daemon/test_writer.h"
#include "http/mux.h"
#include "http/request.h"
#include "install/conflicts.h"
#include "support/daemon_server.h"

namespace {

using namespace quorl;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// A loopback listener that never accepts, with its queue filled: further
// connection attempts get no answer.
struct SilentPort {
  SilentPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    (void)::listen(fd, 0);
    for (int i = 0; i < 3; ++i) fillers.push_back(connectTo(port));
  }
  ~SilentPort() {
    for (int f : fillers) ::close(f);
    ::close(fd);
  }
  int fd = -1;
  int port = 0;
  std::vector<int> fillers;
};

void BM_FreePortsSilentHost(benchmark::State& state) {
  const int held = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<SilentPort>> silent;
  engine::PortMap used;
  std::vector<std::string> asked;
  while (static_cast<int>(silent.size()) < held) {
    auto s = std::make_unique<SilentPort>();
    // The port below is the held one: its search probes the silent port.
    if (used.contains(fmt::format("{}/tcp", s->port)) || s->port < 2) continue;
    used[fmt::format("{}/tcp", s->port - 1)] = "app_" + std::to_string(silent.size());
    asked.push_back(std::to_string(s->port - 1));
    silent.push_back(std::move(s));
  }
  if (install::tcpInUse("127.0.0.1", silent.front()->port)) {
    state.SkipWithError("the loopback listener answers: its queue did not fill");
    return;
  }

  const std::string root = bench::FreshRoot("free-ports-bench");
  auto backend = std::make_shared<daemon::testing::PortsBackend>(used);
  std::string target = "/api/ports/free?ports=";
  for (std::size_t i = 0; i < asked.size(); ++i) target += (i ? "," : "") + asked[i];
  {
    auto server =
        bench::PodmanServer(root, std::make_shared<stack::Manager>(root + "/stacks"), backend);
    http::Mux api;
    server->routes(api);
    for (auto _ : state) {
      http::Request r("GET", target);
      daemon::testing::RecordingWriter w;
      api.Serve(w, r);
      auto j = nlohmann::json::parse(w.body);
      int suggested = 0;
      for (const auto& [key, view] : j.items()) suggested += view.contains("free") ? 1 : 0;
      state.counters["answered"] = static_cast<double>(j.size());
      state.counters["suggested"] = suggested;
    }
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_FreePortsSilentHost)
    ->Arg(10)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
