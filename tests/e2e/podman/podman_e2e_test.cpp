// The podman API client against a real podman service started by run.sh
// (QUORL_PODMAN_SOCKET and the CONTAINERS_* variables point at it).
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/podman/backend.h"
#include "engine/podman/client.h"
#include "engine/podman/output.h"
#include "hostexec/runner.h"

namespace quorl::podman {
namespace {

using nlohmann::json;

class PodmanE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QUORL_PODMAN_SOCKET") == nullptr) GTEST_SKIP() << "no podman service";
    // Without QUORL_E2E_DIR, the gate directory and the runStreaming working directory go under
    // /tmp.
    dir_ = std::getenv("QUORL_E2E_DIR") ? std::getenv("QUORL_E2E_DIR") : "/tmp";
  }
  // Runs podman; fails the test when it fails.
  std::string podman(std::vector<std::string> args) {
    auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
    auto out = hostexec::Default().CombinedOutput(ctx, "podman", args);
    // Only the subcommand is named in the failure message, followed by podman's output.
    EXPECT_TRUE(out.ok()) << "podman " << args[0] << ": " << out.data;
    return out.data;
  }
  std::string dir_;
  // The client is built with the fixture, so it exists even in a test that SetUp then skips.
  SocketClient client_{SocketPath()};
};

TEST_F(PodmanE2E, PingAnswers) {
  EXPECT_TRUE(Ping(Context::Background()));
  // The raw request is sent to the "_ping" endpoint without a leading slash, and the service
  // answers 200 with body "OK".
  auto resp = client_.Do(Context::Background(), "GET", "_ping");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "OK");
}

TEST_F(PodmanE2E, FilteredContainerList) {
  podman({"create", "--name", "e2e_mine", "--label", "io.podman.compose.project=e2eproj",
          "--label", "io.podman.compose.service=web", "localhost/busybox:test", "sleep", "60"});
  podman({"create", "--name", "e2e_other", "--label", "io.podman.compose.project=otherproj",
          "localhost/busybox:test", "sleep", "60"});
  http::Query q;
  // With "all" set to true, containers that are only created, never started, are listed too. The
  // check that State is "created" depends on this.
  q.Set("all", "true");
  // The filter is a JSON object sent as a query value. Only the container labelled with project
  // e2eproj matches, so the list must hold exactly one entry.
  q.Set("filters", R"({"label":["io.podman.compose.project=e2eproj"]})");
  auto resp = client_.Do(Context::Background(), "GET", "containers/json", q);
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(resp->status, 200) << resp->body;
  auto list = json::parse(resp->body);
  ASSERT_EQ(list.size(), 1u) << resp->body;
  EXPECT_EQ(list[0]["Names"][0], "e2e_mine");
  EXPECT_EQ(list[0]["Labels"]["io.podman.compose.service"], "web");
  EXPECT_EQ(list[0]["State"], "created");
  podman({"rm", "-f", "e2e_mine", "e2e_other"});
}

TEST_F(PodmanE2E, VolumeCreateAndDelete) {
  auto ctx = Context::Background();
  auto created = client_.Do(ctx, "POST", "volumes/create", {}, R"({"Name":"e2evol"})");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->status, 201) << created->body;
  EXPECT_EQ(json::parse(created->body)["Name"], "e2evol");
  auto list = client_.Do(ctx, "GET", "volumes/json");
  ASSERT_TRUE(list);
  bool found = false;
  for (const auto& v : json::parse(list->body)) found = found || v["Name"] == "e2evol";
  EXPECT_TRUE(found) << list->body;
  auto removed = client_.Do(ctx, "DELETE", "volumes/e2evol");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 204) << removed->body;
  // A second delete of the same volume must answer 404, not succeed again.
  auto again = client_.Do(ctx, "DELETE", "volumes/e2evol");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
}

// The log stream hands over what the container printed while it still runs:
// the container prints "second" only after the test has read "first".
TEST_F(PodmanE2E, LogStreamDeliveredAsItArrives) {
  std::string gate = dir_ + "/gate";
  std::filesystem::create_directories(gate);
  // The container prints "first", then polls every 0.1 s for /w/go, which the test creates only
  // after reading "first". Only then does it print "second".
  podman({"run", "-d", "--init", "--name", "e2e_logs", "-v", gate + ":/w",
          "localhost/busybox:test", "sh", "-c",
          "echo first; while [ ! -f /w/go ]; do sleep 0.1; done; echo second; sleep 60"});
  http::Query q;
  q.Set("follow", "true");
  q.Set("stdout", "true");
  q.Set("stderr", "true");
  auto resp = client_.Open(Context::Background(), "GET", "containers/e2e_logs/logs", q);
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(resp->status(), 200);
  std::string got;
  char buf[4096];
  // The whole buffer is demultiplexed again after each read, and the loop stops once the decoded
  // text holds "first\n".
  while (demuxLogs(got).find("first\n") == std::string::npos) {
    auto n = resp->body().Read(buf);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_GT(*n, 0u) << "stream ended early: " << got;
    got.append(buf, *n);
  }
  EXPECT_EQ(demuxLogs(got).find("second"), std::string::npos);
  std::ofstream(gate + "/go") << "go";
  while (demuxLogs(got).find("second\n") == std::string::npos) {
    auto n = resp->body().Read(buf);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_GT(*n, 0u) << "stream ended early: " << got;
    got.append(buf, *n);
  }
  EXPECT_EQ(demuxLogs(got), "first\nsecond\n");
  // Here "-t 0" removes the still sleeping container without a stop grace period.
  podman({"rm", "-f", "-t", "0", "e2e_logs"});
}

TEST_F(PodmanE2E, GraphRootAndNoticedRun) {
  Backend b(SocketPath());
  auto root = b.graphRoot(Context::Background());
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(*root)) << *root;
  auto free = freeBytes(*root);
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  StringWriter w;
  auto st = b.runStreaming(Context::Background(), w, dir_, "podman",
                           {"image", "exists", "localhost/busybox:test"});
  EXPECT_TRUE(st) << w.str();
  // A successful run writes only the command line, prefixed with "$ ", because "image exists"
  // prints nothing itself.
  EXPECT_EQ(w.str(), "$ podman image exists localhost/busybox:test\n");
  LastBytes tail;
  auto failed = b.runStreaming(Context::Background(), tail, dir_, "podman",
                               {"start", "no-such-container"});
  ASSERT_FALSE(failed);
  // commandError builds its message from the last bytes of output and the run's error, so the
  // message must name the missing container.
  EXPECT_NE(commandError(tail.String(), &failed.error()).find("no-such-container"),
            std::string::npos)
      << tail.String();
}

}  // namespace
}  // namespace quorl::podman
