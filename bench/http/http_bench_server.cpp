// Serves a trivial JSON answer at "/api/ping" with the daemon's HTTP settings
// (header limit 10 s, idle limit 120 s), for load tests with wrk. Prints the
// bound address on the first line of standard output and serves until
// SIGTERM or SIGINT.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "http/error.h"
#include "http/mux.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"

using namespace quorl;

int main(int argc, char** argv) {
  const char* address = argc > 1 ? argv[1] : "127.0.0.1:0";
  http::IgnoreSigpipe();
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  http::Mux mux;
  mux.Handle("/api/ping", [](http::ResponseWriter& w, http::Request&) {
    w.headers().Set("Content-Type", "application/json");
    (void)w.Write("{\"status\":\"ok\",\"version\":\"0.4.3\"}\n");
  });
  http::ServerOptions opts;
  opts.readHeaderTimeout = std::chrono::seconds(10);
  opts.idleTimeout = std::chrono::seconds(120);
  http::Server server(mux.AsHandler(), opts);
  auto listener = http::Listener::Tcp(address);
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
