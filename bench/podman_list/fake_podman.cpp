/*
 * Serves a fixed container listing over a Unix socket in a fresh temporary folder. The constructor
 * builds two containers per stack, encodes the whole list once, and starts the server on a thread
 * of its own. The handler counts every request and answers paths other than the container listing
 * with 404. It waits listDelay before each listing, then sends either everything or only the
 * containers of one compose project. The destructor closes the server before joining its thread,
 * and only then removes the folder.
 */
#include "fake_podman.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/request.h"
#include "http/response.h"
#include "http/server.h"

namespace quorl::bench {

using nlohmann::json;

// Zero-pads to three digits, so 7 gives app007. Container names and project labels are built from
// it, so the benchmark's stacks must be named with it too.
std::string stackName(int i) { return fmt::format("app{:03}", i); }

namespace {

json container(int stack, const char* service, bool running) {
  const std::string project = stackName(stack);
  json c = {{"Id", fmt::format("{:012x}{}", stack, service)},
            {"Names", {fmt::format("{}_{}_1", project, service)}},
            {"State", running ? "running" : "exited"},
            {"Networks", {project + "_default"}},
            {"Labels",
             {{"io.podman.compose.project", project},
              {"io.podman.compose.service", service},
              {"com.docker.compose.project", project},
              {"com.docker.compose.service", service}}},
            {"Created", "2026-12-12T08:00:00Z"},
            {"StartedAt", running ? 1796000000 : 0},
            {"Restarts", 0},
            {"Exited", !running},
            {"ExitCode", 0},
            {"Status", ""},
            {"Ports", json::array()},
            {"ExposedPorts", json::object()}};
  // Only web publishes a port; for example, stack 5 maps host port 8005 to 80/tcp.
  if (std::string(service) == "web") {
    c["Ports"] = {{{"host_port", 8000 + stack}, {"container_port", 80}, {"protocol", "tcp"},
                   {"range", 1}}};
    c["ExposedPorts"] = {{"80", {"tcp"}}};
  }
  return c;
}

}  // namespace

struct FakePodman::Impl {
  std::string all;  // the whole listing, encoded once
  json list;
  std::unique_ptr<http::Server> server;
  std::thread serving;
};

FakePodman::FakePodman(int stacks, int running, std::chrono::milliseconds listDelay)
    : impl_(std::make_unique<Impl>()) {
  char tmpl[] = "/tmp/fake-podman-XXXXXX";
  dir_ = mkdtemp(tmpl);
  socket_ = dir_ + "/podman.sock";
  impl_->list = json::array();
  for (int i = 0; i < stacks; ++i) {
    // The first `running` stacks are up. With 200 stacks and 20 running, app000 to app019 have
    // both containers running, out of 400 containers in all.
    for (const char* svc : {"web", "db"}) impl_->list.push_back(container(i, svc, i < running));
  }
  impl_->all = impl_->list.dump();
  impl_->server = std::make_unique<http::Server>(
      [this, listDelay](http::ResponseWriter& w, http::Request& r) {
        ++requests_;
        if (!r.path().ends_with("/containers/json")) {
          w.WriteHeader(404);
          (void)w.Write(R"({"cause":"no such thing"})");
          return;
        }
        ++listings_;
        std::this_thread::sleep_for(listDelay);
        w.headers().Set("Content-Type", "application/json");
        std::string filter = r.query().Get("filters");
        if (filter.empty()) {
          (void)w.Write(impl_->all);
          return;
        }
        // {"label":["io.podman.compose.project=<name>"]}
        std::string want = json::parse(filter)["label"][0].get<std::string>();
        std::string project = want.substr(want.find('=') + 1);
        json out = json::array();
        for (const auto& c : impl_->list) {
          if (c["Labels"]["io.podman.compose.project"] == project) out.push_back(c);
        }
        (void)w.Write(out.dump());
      });
  auto l = http::Listener::Unix(socket_);
  if (!l) {
    std::fprintf(stderr, "fake podman: %s\n", l.error().message().c_str());
    std::abort();
  }
  impl_->serving = std::thread(
      [this, l = std::move(*l)]() mutable { (void)impl_->server->Serve(std::move(l)); });
}

// Close comes first so that Serve returns and the join can finish.
FakePodman::~FakePodman() {
  impl_->server->Close();
  if (impl_->serving.joinable()) impl_->serving.join();
  std::filesystem::remove_all(dir_);
}

}  // namespace quorl::bench
