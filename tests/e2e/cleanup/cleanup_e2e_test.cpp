// Disk usage, prune and the left-over app data scan against a real podman
// service started by run.sh (QUORL_PODMAN_SOCKET and the CONTAINERS_*
// variables point at it). The tests run in order on one private storage.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "cleanup/leftovers.h"
#include "engine/podman/backend.h"
#include "hostexec/runner.h"
#include "stack/manager.h"

namespace quorl {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Skips without a podman service; otherwise holds a backend on the service socket and helpers that
// run the podman command line.
class CleanupE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QUORL_PODMAN_SOCKET") == nullptr) GTEST_SKIP() << "no podman service";
    dir_ = std::getenv("QUORL_E2E_DIR");
    backend_ = std::make_shared<podman::Backend>(podman::SocketPath(), podman::RealHostDeps());
  }
  // Runs podman with a 120 s limit and returns its combined output and result without failing the
  // test, for checks where a non-zero exit is the expected answer.
  hostexec::CommandOutput run(std::vector<std::string> args) {
    auto ctx = Context::WithTimeout(Context::Background(), 120s);
    return hostexec::Default().CombinedOutput(ctx, "podman", args);
  }
  // Like run, but a failed command fails the test (which goes on) and the output is trimmed, so
  // inspect gives "true".
  std::string podman(std::vector<std::string> args) {
    auto out = run(args);
    EXPECT_TRUE(out.ok()) << "podman " << Join(args, " ") << ": " << out.data;
    return std::string(TrimSpace(out.data));
  }
  std::string dir_;
  std::shared_ptr<podman::Backend> backend_;
};

// The one image every container here uses; the prune test expects it to survive because shop_web_1
// runs from it.
const char kImage[] = "localhost/busybox:test";

TEST_F(CleanupE2E, LeftoversAgainstTheContainersMounts) {
  const std::string apps = dir_ + "/apps";
  fs::create_directories(dir_ + "/stacks");
  fs::create_directories(apps + "/old/db");
  // old holds 300 bytes in a nested file and no container mounts it, so the scan reports it with
  // that size.
  std::ofstream(apps + "/old/db/data") << std::string(300, 'x');
  fs::create_directories(apps + "/plain");
  fs::create_directories(apps + "/late");
  // plain stays mounted by a running container, so it is no leftover.
  podman({"run", "-d", "--name", "plain", "-v", apps + "/plain:/data", kImage, "sleep", "3600"});
  // Stopped containers count too.
  podman({"create", "--name", "plain-stopped", "-v", apps + "/late:/data", kImage, "true"});
  // Removing the container again leaves late unmounted, which is why late appears among the
  // leftovers.
  podman({"rm", "-f", "plain-stopped"});

  stack::Manager store(dir_ + "/stacks");
  cleanup::LeftoverDeps deps;
  deps.store = &store;
  deps.backends = {{"podman", backend_}};
  deps.locations = {apps};
  auto found = cleanup::FindLeftovers(Context::Background(), deps);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  // Only late and old, in path order; plain is missing because a container mounts it.
  ASSERT_EQ(found->folders.size(), 2u);
  EXPECT_EQ(found->folders[0].path, apps + "/late");
  EXPECT_EQ(found->folders[1].path, apps + "/old");
  EXPECT_EQ(found->folders[1].bytes, 300);
  EXPECT_TRUE(found->unchecked.empty());

  // Code 0 means the folder was removed.
  EXPECT_EQ(cleanup::RemoveLeftover(Context::Background(), deps, apps + "/old").code, 0);
  EXPECT_FALSE(fs::exists(apps + "/old"));
  // A container that started since the listing mounts it: refused.
  podman({"create", "--name", "late", "-v", apps + "/late:/data", kImage, "true"});
  auto out = cleanup::RemoveLeftover(Context::Background(), deps, apps + "/late");
  EXPECT_EQ(out.code, 409) << out.message;
  EXPECT_TRUE(fs::exists(apps + "/late"));
  // Removes both containers so the next test starts without them.
  podman({"rm", "-f", "plain", "late"});
}

TEST_F(CleanupE2E, DiskUsageAndPrune) {
  podman({"volume", "create", "used"});
  podman({"volume", "create", "spare"});
  // shop_web_1 runs with a compose project label and mounts used, so that volume and kImage stay
  // active through the prune.
  podman({"run", "-d", "--name", "shop_web_1", "--label", "io.podman.compose.project=shop", "-v",
          "used:/data", kImage, "sleep", "3600"});
  // finished exits at once and remains as the one stopped container.
  podman({"run", "--name", "finished", kImage, "true"});
  podman({"create", "--name", "builder", kImage, "true"});
  // A committed image that no container uses, so Images counts 2 with 1 active.
  podman({"commit", "-q", "builder", "localhost/unused:1"});
  podman({"rm", "-f", "builder"});

  auto rows = backend_->DiskUsage(Context::Background());
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].type, "Images");
  EXPECT_EQ((*rows)[0].total, 2);
  EXPECT_EQ((*rows)[0].active, 1);
  EXPECT_EQ((*rows)[1].type, "Containers");
  EXPECT_EQ((*rows)[1].reclaimable, "1 stopped");
  EXPECT_EQ((*rows)[2].type, "Local Volumes");
  EXPECT_EQ((*rows)[2].reclaimable, "1 unused");

  auto report = backend_->Prune(
      Context::Background(),
      {.containers = true, .allImages = true, .volumes = true, .build = true});
  ASSERT_TRUE(report.has_value());
  const std::string& o = report->output;
  // The four commands must appear in this order: containers, images, build cache, volumes.
  auto c = o.find("$ podman container prune -f\n");
  auto i = o.find("$ podman image prune -a -f\n");
  auto b = o.find("$ podman system prune --build -f\n");
  auto v = o.find("$ podman volume prune -f\n");
  ASSERT_NE(c, std::string::npos) << o;
  EXPECT_LT(c, i) << o;
  EXPECT_LT(i, b) << o;
  EXPECT_LT(b, v) << o;
  // podman 4.3 knows no --build: a warning, and the volume prune still ran.
  EXPECT_NE(o.find("[warn] ", b), std::string::npos) << o;
  EXPECT_LT(o.find("[warn] ", b), v) << o;

  // After pruning, only what the running container uses is left: its container, kImage and the
  // used volume.
  EXPECT_EQ(podman({"inspect", "-f", "{{.State.Running}}", "shop_web_1"}), "true");
  EXPECT_FALSE(run({"container", "exists", "finished"}).ok());
  EXPECT_FALSE(run({"image", "exists", "localhost/unused:1"}).ok());
  EXPECT_TRUE(run({"image", "exists", kImage}).ok());
  EXPECT_FALSE(run({"volume", "exists", "spare"}).ok());
  EXPECT_TRUE(run({"volume", "exists", "used"}).ok());
  podman({"rm", "-f", "shop_web_1"});
}

}  // namespace
}  // namespace quorl
