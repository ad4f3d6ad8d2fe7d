// CPU use of the daemon side of the event stream and of the idle event loop.
// The daemon part runs in a child process (so the clients' reading is not
// counted); its user plus system time over the wall time is the figure.
//
//   BM_SseFanout: 100 event-stream clients on loopback, 20 events a second.
//   BM_IdleLoop:  100 stacks, no client, the event loop running.
// QUORL_BENCH_SECONDS sets the run length (default 10 s and 60 s).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/log.h"
#include "daemon/server.h"
#include "engine/unavailable.h"
#include "http/server.h"

namespace {

using namespace std::chrono_literals;
using quorl::daemon::BackendSet;
using quorl::daemon::Server;
using quorl::daemon::ServerConfig;

// A value that is set but not a number becomes 0 through atof.
double seconds(double fallback) {
  const char* v = std::getenv("QUORL_BENCH_SECONDS");
  return v ? std::atof(v) : fallback;
}

// The name includes the pid, and the folder is cleared first so files from an earlier run with the
// same pid are gone.
std::string tempRoot(const char* what) {
  auto p = std::filesystem::temp_directory_path() /
           (std::string("events-bench-") + what + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p / "stacks");
  return p.string();
}

// The catalog cache has no sources, so nothing is fetched during the run.
std::unique_ptr<Server> makeServer(const std::string& root, BackendSet backends = {}) {
  auto manager = std::make_shared<quorl::stack::Manager>(root + "/stacks");
  auto cat = std::make_shared<quorl::catalog::Cache>(root + "/catalog",
                                                     std::vector<quorl::catalog::Source>{},
                                                     quorl::catalog::ClientFor(10s));
  return std::make_unique<Server>(ServerConfig{root, root + "/stacks", "127.0.0.1:0", {}},
                                  manager, cat, std::move(backends));
}

// Waits for the child and returns its CPU seconds (user + system).
double childCpu(pid_t pid) {
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  // Converts a timeval to seconds; for example, 1 s and 250,000 µs give 1.25.
  auto tv = [](timeval t) { return t.tv_sec + t.tv_usec / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

void BM_SseFanout(benchmark::State& state) {
  const int kClients = 100;
  const double runFor = seconds(10);
  for (auto _ : state) {
    // The child writes to this pipe twice: first the port, then again once all clients have
    // subscribed. The parent reads it twice to match.
    int ready[2];
    if (::pipe(ready) != 0) state.SkipWithError("pipe");
    // The daemon runs in the child so that wait4 can report its CPU time apart from the parent's
    // reading.
    pid_t pid = ::fork();
    if (pid == 0) {
      // The daemon side: the event route on loopback and a publisher.
      quorl::SetLogSink([](std::string_view) {});
      std::string root = tempRoot("sse");
      auto server = makeServer(root);
      quorl::http::Server http([&](quorl::http::ResponseWriter& w, quorl::http::Request& r) {
        server->handleEvents(w, r);
      });
      auto l = quorl::http::Listener::Tcp("127.0.0.1:0");
      int port = l->port();
      std::thread serving([&, l = std::move(*l)]() mutable { (void)http.Serve(std::move(l)); });
      (void)!::write(ready[1], &port, sizeof port);
      // Checks every 10 ms until the event hub counts 100 subscribers, so the second message means
      // every client is subscribed.
      while (server->events().count() < static_cast<std::size_t>(kClients)) {
        std::this_thread::sleep_for(10ms);
      }
      (void)!::write(ready[1], &port, sizeof port);
      auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(runFor);
      int n = 0;
      while (std::chrono::steady_clock::now() < end) {
        // One event every 50 ms is 20 a second, so the default 10 s run publishes about 200
        // events, each with its own rising n.
        server->events().publish(R"({"type":"stack","name":"web","state":"running","n":)" +
                                 std::to_string(n++) + "}");
        std::this_thread::sleep_for(50ms);
      }
      // Closing the server ends every stream, which the parent sees as end of file on each client.
      http.Close();
      serving.join();
      std::filesystem::remove_all(root);
      // _Exit ends the child without running atexit handlers or the destructors of statics it
      // inherited from the parent.
      std::_Exit(0);
    }
    // Blocks until the child has bound its port.
    int port = 0;
    (void)!::read(ready[0], &port, sizeof port);
    std::vector<pollfd> fds;
    for (int i = 0; i < kClients; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // A plain HTTP/1.1 request; the answer is read as raw bytes and is not parsed.
      std::string req = "GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n";
      (void)!::write(fd, req.data(), req.size());
      fds.push_back({fd, POLLIN, 0});
    }
    (void)!::read(ready[0], &port, sizeof port);  // every client subscribed
    // The clock starts once all clients are subscribed. The wall time runs from then until every
    // stream has closed.
    auto start = std::chrono::steady_clock::now();
    std::size_t bytes = 0;
    int open = kClients;
    while (open > 0) {
      // A timeout of one second or an error only loops again. The loop ends only when all client
      // sockets are closed.
      if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
      for (auto& p : fds) {
        if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP))) continue;
        char buf[8192];
        ssize_t got = ::read(p.fd, buf, sizeof buf);
        // A read of zero or less closes the socket and marks its slot with -1, so later polls skip
        // it.
        if (got <= 0) {
          ::close(p.fd);
          p.fd = -1;
          --open;
        } else {
          bytes += static_cast<std::size_t>(got);
        }
      }
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = childCpu(pid);
    state.SetIterationTime(wall);
    // CPU over wall time as a percentage of one core; for example, 0.5 s of CPU over 10 s of wall
    // time gives 5.
    state.counters["daemon_cpu_pct_of_one_core"] = 100.0 * cpu / wall;
    state.counters["bytes_to_clients"] = static_cast<double>(bytes);
    ::close(ready[0]);
    ::close(ready[1]);
  }
}
// One iteration, timed by hand, since each iteration forks a daemon and runs for the whole set
// time.
BENCHMARK(BM_SseFanout)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_IdleLoop(benchmark::State& state) {
  const double runFor = seconds(60);
  for (auto _ : state) {
    // The start is taken before the fork, so the wall time also covers the child's setup and
    // teardown.
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      quorl::SetLogSink([](std::string_view) {});
      std::string root = tempRoot("idle");
      // Creates 100 stack folders, each with a one-service compose file.
      for (int i = 0; i < 100; ++i) {
        std::string dir = root + "/stacks/app" + std::to_string(i);
        std::filesystem::create_directories(dir);
        FILE* f = std::fopen((dir + "/compose.yaml").c_str(), "w");
        std::fputs("services:\n  web:\n    image: nginx\n", f);
        std::fclose(f);
      }
      // Statuses come from the missing-engine placeholder: the loop's own
      // cost, not an engine's, is what is measured.
      BackendSet set;
      // Every stack's default engine is the unavailable placeholder named "podman".
      set.backends["podman"] = quorl::engine::Unavailable("podman");
      set.defEngine = "podman";
      auto server = makeServer(root, std::move(set));
      auto ctx = quorl::Context::WithCancel(quorl::Context::Background());
      // The loop runs on its own thread while the main thread sleeps for the run time. It is then
      // cancelled and joined before the child exits.
      std::thread loop([&] { server->runEventLoop(ctx); });
      std::this_thread::sleep_for(std::chrono::duration<double>(runFor));
      ctx->Cancel();
      loop.join();
      std::filesystem::remove_all(root);
      std::_Exit(0);
    }
    // Blocks until the child exits. The wall time is taken afterwards, so it includes the child's
    // whole life.
    double cpu = childCpu(pid);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(wall);
    state.counters["daemon_cpu_pct_of_one_core"] = 100.0 * cpu / wall;
  }
}
BENCHMARK(BM_IdleLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
