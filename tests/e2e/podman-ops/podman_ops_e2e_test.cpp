// The podman engine's stack operations against a real podman service and a
// local registry, both started by run.sh (QUORL_PODMAN_SOCKET,
// QUORL_E2E_REGISTRY and the CONTAINERS_* variables point at them).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.h"
#include "common/free_port.h"
#include "engine/podman/backend.h"
#include "engine/podman/client.h"
#include "engine/watch.h"
#include "hostexec/runner.h"
#include "stack/manager.h"

namespace quorl::podman {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class PodmanOps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QUORL_PODMAN_SOCKET") == nullptr ||
        std::getenv("QUORL_E2E_REGISTRY") == nullptr) {
      GTEST_SKIP() << "no podman service or registry";
    }
    dir_ = std::getenv("QUORL_E2E_DIR");
    registry_ = std::getenv("QUORL_E2E_REGISTRY");
    // The backend talks to the podman service at the socket that SocketPath() names and runs host
    // commands through RealHostDeps(); both tests drive their stack operations through this one
    // instance.
    backend_ = std::make_unique<Backend>(SocketPath(), RealHostDeps());
  }
  // Runs podman; fails the test when it fails.
  std::string podman(std::vector<std::string> args) {
    // Each podman command gets its own 120-second limit. A slow pull or push fails that one step
    // instead of hanging the test.
    auto ctx = Context::WithTimeout(Context::Background(), 120s);
    auto out = hostexec::Default().CombinedOutput(ctx, "podman", args);
    // All arguments are joined into the failure message, so a failed step names the exact command
    // line. The output is returned even on failure, so later steps still run.
    EXPECT_TRUE(out.ok()) << "podman " << Join(args, " ") << ": " << out.data;
    return out.data;
  }
  // Puts a fresh image under <registry>/e2e/<name>:1; `version` makes it differ.
  void pushImage(const std::string& name, const std::string& version) {
    // The tag is always ":1", so a second push under the same name replaces what that tag points
    // at. The update test relies on this.
    std::string ref = registry_ + "/e2e/" + name + ":1";
    std::string root = dir_ + "/img-" + name;
    std::filesystem::create_directories(root);
    // The version text becomes the new layer's content. Pushing "client" with "2" after "1"
    // therefore yields a different image ID under the same tag.
    std::ofstream(root + "/version") << version << "\n";
    // A layer of its own on top of the busybox image.
    podman({"rm", "-f", "builder-" + name});
    podman({"create", "--name", "builder-" + name, "localhost/busybox:test", "true"});
    podman({"cp", root + "/version", "builder-" + name + ":/version"});
    podman({"commit", "-q", "builder-" + name, ref});
    podman({"rm", "-f", "builder-" + name});
    podman({"push", "--tls-verify=false", ref});
    // After the push the local copy is removed, so the image exists only in the registry and the
    // backend must pull it.
    podman({"rmi", "-f", ref});
  }
  stack::Stack makeStack(const std::string& name, const std::string& compose) {
    stack::Stack st;
    st.name = name;
    st.dir = dir_ + "/stacks/" + name;
    st.compose = compose;
    std::filesystem::create_directories(st.dir);
    // The compose text is both kept on the Stack and written to compose.yaml in the stack's
    // directory under dir_.
    std::ofstream(st.dir + "/compose.yaml") << compose;
    return st;
  }
  static std::string read(Result<engine::Stream> s) {
    EXPECT_TRUE(s) << s.error().message();
    // On a failed call the expectation above already fails the test. An empty string lets the
    // caller's find checks go on without crashing.
    if (!s) return "";
    auto all = ReadAll(**s);
    // A read error is turned into "<message>" text, so it shows up in the output that the caller
    // prints on failure.
    return all ? *all : "<" + all.error().message() + ">";
  }
  // service -> the image ID its container runs.
  std::map<std::string, std::string> images(const stack::Stack& st) {
    std::map<std::string, std::string> out;
    // When RunningImages fails, the map stays empty; the callers' size or equality checks then
    // fail.
    auto running = backend_->RunningImages(Context::Background(), st);
    EXPECT_TRUE(running) << running.error().message();
    if (running) {
      for (const auto& r : *running) out[r.service] = r.imageId;
    }
    return out;
  }
  std::string dir_;
  std::string registry_;
  std::unique_ptr<Backend> backend_;
};

using quorl::e2e::freePort;

TEST_F(PodmanOps, UpStatusLogsUpdateRestartDown) {
  pushImage("web", "1");
  pushImage("client", "1");
  int port = freePort();
  auto st = makeStack("e2eops", fmt::format(R"(services:
  web:
    image: {0}/e2e/web:1
    command: ["httpd", "-f", "-p", "80", "-h", "/tmp"]
    init: true
    ports:
      - "127.0.0.1:{1}:80"
  client:
    image: {0}/e2e/client:1
    command: ["sh", "-c", "while true; do echo tick; sleep 1; done"]
    init: true
    depends_on:
      - web
)",
                                            registry_, port));
  auto ctx = Context::WithTimeout(Context::Background(), 300s);
  auto up = read(backend_->Up(ctx, st));
  EXPECT_EQ(up.find("[error]"), std::string::npos) << up;
  // --in-pod=false only where this host's podman-compose knows it.
  EXPECT_NE(up.find(backend_->compose().inPodOption
                        ? "$ podman-compose --in-pod=false up -d --remove-orphans"
                        : "$ podman-compose up -d --remove-orphans"),
            std::string::npos)
      << up;
  EXPECT_NE(up.find("[quorl] pulling") == std::string::npos ? up.find("$ podman pull")
                                                            : std::string::npos,
            std::string::npos)
      << up;

  auto status = backend_->Status(ctx, st);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "running");
  ASSERT_EQ(status->containers->size(), 2u);
  bool published = false;
  for (const auto& c : *status->containers) {
    EXPECT_EQ(c.state, "running") << c.name << " " << c.detail;
    if (c.service == "web") {
      ASSERT_EQ(c.ports.size(), 1u);
      EXPECT_EQ(c.ports[0].hostPort, port);
      EXPECT_EQ(c.ports[0].containerPort, 80);
      published = true;
    }
  }
  EXPECT_TRUE(published);
  auto used = backend_->UsedPorts(ctx);
  ASSERT_TRUE(used);
  // Used ports are keyed as "<port>/tcp" and map to the container name, here the project "e2eops",
  // the service "web" and index 1.
  EXPECT_EQ(used->at(fmt::format("{}/tcp", port)), "e2eops_web_1");

  // Logs followed while the client prints, ended by the caller going away.
  {
    auto logCtx = Context::WithCancel(ctx);
    // The arguments ask for a tail of 1 line, follow mode, and no container list, which covers
    // every container of the stack, as the expected command line below shows.
    auto stream = backend_->Logs(logCtx, st, 1, true, {});
    ASSERT_TRUE(stream);
    std::string seen;
    char buf[4096];
    // Four lines means the "$ podman logs" header plus at least three lines of log output, enough
    // for a "client | tick" line to have arrived.
    while (std::count(seen.begin(), seen.end(), '\n') < 4) {
      auto n = (*stream)->Read(buf);
      ASSERT_TRUE(n && *n > 0) << seen;
      seen.append(buf, *n);
    }
    EXPECT_TRUE(seen.starts_with("$ podman logs --tail 1 -f e2eops_web_1 e2eops_client_1\n"))
        << seen;
    EXPECT_NE(seen.find("client | tick\n"), std::string::npos) << seen;
    // Cancelling the log context ends the followed stream. ReadAll must then finish without an
    // error, so the cancellation is not reported as a failure.
    logCtx->Cancel();
    auto rest = ReadAll(**stream);
    EXPECT_TRUE(rest) << rest.error().message();
  }

  // A new client image under the same tag: the update pulls it and recreates
  // only the client.
  auto before = images(st);
  ASSERT_EQ(before.size(), 2u);
  pushImage("client", "2");
  // The hook is handed the watch's stop function and calls it at once. The "checking client stays
  // up" line is still expected in the output.
  auto updCtx = engine::WithWatchHook(ctx, [&](engine::StopFunc stop) { stop(); });
  auto upd = read(backend_->Update(updCtx, st, {"client"}));
  EXPECT_EQ(upd.find("[error]"), std::string::npos) << upd;
  // This host's compose pulls all services or none: the client's image alone
  // is pulled with podman (a compose whose pull takes names gets them).
  EXPECT_TRUE(upd.find("$ podman compose pull client") != std::string::npos ||
              upd.find("$ podman pull " + registry_ + "/e2e/client:1") != std::string::npos)
      << upd;
  EXPECT_NE(upd.find("--force-recreate --no-deps client\n"), std::string::npos) << upd;
  EXPECT_NE(upd.find("[quorl] checking client stays up for 30s"), std::string::npos) << upd;
  // podman-compose 1.0.3 takes the other services down too under
  // --force-recreate; what counts is that only the client changed image.
  auto after = images(st);
  // The web service must keep its image ID and the client's must change, which comes from pushing
  // the version "2" layer under the same tag.
  EXPECT_EQ(after["web"], before["web"]);
  EXPECT_NE(after["client"], before["client"]);

  auto restart = read(backend_->Restart(ctx, st));
  EXPECT_EQ(restart.find("[error]"), std::string::npos) << restart;
  EXPECT_EQ(backend_->Status(ctx, st)->state, "running");

  auto down = read(backend_->Down(ctx, st));
  EXPECT_EQ(down.find("[error]"), std::string::npos) << down;
  // Down also removes the project's default network, named "<project>_default".
  EXPECT_NE(down.find("$ podman network rm -f e2eops_default"), std::string::npos) << down;
  status = backend_->Status(ctx, st);
  EXPECT_EQ(status->state, "stopped");
  EXPECT_TRUE(status->containers->empty());
}

TEST_F(PodmanOps, AServiceThatExitsIsNamedAndTheStackIsPartial) {
  auto st = makeStack("e2efail", R"(services:
  ok:
    image: localhost/busybox:test
    command: ["sleep", "600"]
    init: true
  bad:
    image: localhost/busybox:test
    command: ["sh", "-c", "echo oops; exit 1"]
)");
  auto ctx = Context::WithTimeout(Context::Background(), 300s);
  std::mutex mu;
  engine::StopFunc stopWatch;
  // The hook only stores the stop function under the mutex. The read loop below calls it later,
  // once the failure of "bad" is visible.
  auto opCtx = engine::WithWatchHook(ctx, [&](engine::StopFunc s) {
    std::lock_guard lock(mu);
    stopWatch = std::move(s);
  });
  // "bad" prints "oops" and exits with code 1, while "ok" keeps sleeping.
  auto stream = backend_->UpWatched(opCtx, st);
  ASSERT_TRUE(stream);
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*stream)->Read(buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    out.append(buf, *n);
    // Once the error line for "bad" has appeared, stopping the watch lets the stream end without
    // waiting out the 1m0s window. The stream's end is shown by a read of 0.
    if (out.find("[error] bad ") != std::string::npos) {
      std::lock_guard lock(mu);
      if (stopWatch) stopWatch();
    }
  }
  EXPECT_NE(out.find("[quorl] checking ok, bad stay up for 1m0s"), std::string::npos) << out;
  EXPECT_NE(out.find("[error] bad stopped after install (exit code 1) -- see its logs"),
            std::string::npos)
      << out;
  auto status = backend_->Status(ctx, st);
  ASSERT_TRUE(status);
  // The state is "partial" because "ok" keeps running while "bad" has exited.
  EXPECT_EQ(status->state, "partial");
  for (const auto& c : *status->containers) {
    if (c.service == "bad") {
      EXPECT_EQ(c.detail, "exited with code 1 -- see Logs");
    }
  }
  // Here the logs take a tail of 5 lines, no following, and only the container e2efail_bad_1, so
  // the call returns once its output is read.
  auto logs = read(backend_->Logs(ctx, st, 5, false, {"e2efail_bad_1"}));
  EXPECT_NE(logs.find("oops\n"), std::string::npos) << logs;
  (void)read(backend_->Down(ctx, st));
}

}  // namespace
}  // namespace quorl::podman
