// Serves the daemon's API routes over 200 stacks (see stacks_fixture.h) on a
// loopback port for load tests with wrk. Prints the bound address on the
// first line of standard output and serves until SIGTERM or SIGINT.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "http/mux.h"
#include "http/server.h"
#include "stacks_fixture.h"

using namespace quorl;

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  http::IgnoreSigpipe();
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  bench::StacksFixture fx(n);
  http::Mux mux;
  fx.server->routes(mux);
  http::ServerOptions opts;
  opts.readHeaderTimeout = std::chrono::seconds(10);
  opts.idleTimeout = std::chrono::seconds(120);
  http::Server server(mux.AsHandler(), opts);
  auto listener = http::Listener::Tcp("127.0.0.1:0");
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", listener->address().c_str());
  std::fflush(stdout);
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    (void)server.Shutdown(std::chrono::seconds(5));
  });
  auto st = server.Serve(std::move(*listener));
  stopper.join();
  return st ? 0 : 1;
}
