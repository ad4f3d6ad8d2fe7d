/*
 * Exercises bringUp and its steps against a fake podman API (FakePod) and a fake command runner
 * (FakeRunner) whose scripted replies stand in for podman-compose and podman command lines. Each
 * BringUpTest starts from a one-service stack named shop. Tests replace its compose text, script
 * the commands they expect in call order and compare the text written to a StringWriter. That text
 * echoes each command as "$ " plus its argv, then its output, then the "[error]", "[warn]" or
 * "[quorl]" lines. The clock is fake, so a test whose operation waits on a timer must advance it.
 */
#include "engine/podman/bringup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/text.h"
#include "compose/project.h"
#include "engine/podman/fake_pod_test.h"
#include "stack/stack.h"

namespace quorl::podman {
namespace {

using namespace std::chrono_literals;
using hostexec::FakeRunner;

class BringUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st_.name = "shop";
    st_.dir = "/stacks/shop";
    st_.compose = "services:\n  web:\n    image: localhost/web:1\n    build: .\n";
    runner_.SetClock(&clock_);
    // Every container listing of the runner answers an empty array unless a test scripts its own
    // reply, so the orphan-storage step finds nothing by default.
    runner_.ExpectAlways({"podman", "ps", "-a", "--external", "--format", "json"},
                         FakeRunner::Ok("[]"));
  }
  // A fresh Backend on the fake pod's socket for each call; the fake clock goes to clock and the
  // runner, while apiClock gets the real one.
  std::unique_ptr<Backend> backend() {
    HostDeps d;
    d.clock = &clock_;
    d.apiClock = &RealClock();
    d.runner = &runner_;
    d.probes = quietProbes();
    d.net = net_;
    return std::make_unique<Backend>(pod_.socket(), d);
  }
  // Reads the project from st_ at the call, so changes a test makes to st_.compose take effect; an
  // empty services list means all of them.
  std::string up(UpMode mode, std::vector<std::string> services = {}) {
    auto b = backend();
    StringWriter w;
    bringUp(*b, Context::Background(), w, st_, readProject(st_), mode, services);
    return w.str();
  }
  FakeClock clock_;
  FakePod pod_;
  FakeRunner runner_;
  stack::Stack st_;
  hostnet::Host net_;
};

// Compose succeeds, yet with no services nothing exists to start, and the operation ends with an
// error line after a blank line.
TEST_F(BringUpTest, NoContainersToStart) {
  st_.compose = "services: {}\n";
  runner_.Expect({"podman-compose", "--in-pod=false", "up", "-d", "--remove-orphans"},
                 FakeRunner::Ok("done\n"));
  EXPECT_EQ(up(UpMode::kPlain),
            "$ podman-compose --in-pod=false up -d --remove-orphans\ndone\n"
            "\n[error] compose created no containers to start\n");
}

// Exit status 0 does not hide a pull failure: the output itself is searched and the registry's
// message is reworded.
TEST_F(BringUpTest, PullFailureIsWorded) {
  runner_.Expect({"podman-compose", "--in-pod=false", "up", "-d", "--remove-orphans"},
                 FakeRunner::Exit(0,
                                  "Error: unable to copy from source docker://nginx:nope: "
                                  "reading manifest nope: manifest unknown\n"));
  auto out = up(UpMode::kPlain);
  EXPECT_TRUE(
      out.ends_with("\n[error] the image nginx:nope could not be downloaded: the registry "
                    "has no such version. Pick another version for it\n"))
      << out;
}

TEST_F(BringUpTest, MissingServiceAndStartFailure) {
  st_.compose = "services:\n  web:\n    build: .\n  db:\n    build: .\n";
  // The handler makes compose create only web's container, in the created state, so db has none.
  runner_.SetHandler([&](const FakeRunner::Call& c) -> std::optional<FakeRunner::Reply> {
    if (c.argv[0] == "podman-compose") {
      pod_.setContainers({stackContainer("shop", "web", "w1", "created")});
      return FakeRunner::Ok();
    }
    return std::nullopt;
  });
  EXPECT_TRUE(
      up(UpMode::kPlain).ends_with("\n[error] compose did not create container(s) for: db\n"));
  st_.compose = "services:\n  web:\n    build: .\n";
  // The second run keeps the handler; only the start and logs commands come from expectations. The
  // start error is cut down to the runtime's own reason, then the container's last 15 log lines
  // follow.
  runner_.Expect({"podman", "start", "shop_web_1"},
                 FakeRunner::Exit(125,
                                  "Error: unable to start container \"0123456789ab\": "
                                  "OCI runtime error: port is taken\n"));
  runner_.Expect({"podman", "logs", "--tail", "15", "shop_web_1"}, FakeRunner::Ok("bye\n"));
  auto out = up(UpMode::kPlain);
  EXPECT_TRUE(
      out.ends_with("\n[error] start: port is taken\n\nshop_web_1's last log lines:\n"
                    "$ podman logs --tail 15 shop_web_1\nbye\n"))
      << out;
}

// A duplicate-allocation failure is retried once, not repeatedly; the logs are read after the
// second failure.
TEST_F(BringUpTest, DuplicateAllocationIsRetriedExactlyOnce) {
  pod_.setContainers({stackContainer("shop", "web", "w1", "created")});
  runner_.Expect({"podman-compose", "--in-pod=false", "up", "-d", "--remove-orphans"},
                 FakeRunner::Ok());
  runner_.Expect({"podman", "start", "shop_web_1"},
                 FakeRunner::Exit(125, "Error: IPAM error: duplicate allocation is not allowed\n"));
  runner_.Expect({"podman", "start", "shop_web_1"},
                 FakeRunner::Exit(125, "Error: IPAM error: duplicate allocation is not allowed\n"));
  runner_.Expect({"podman", "logs", "--tail", "15", "shop_web_1"}, FakeRunner::Ok());
  auto b = backend();
  StringWriter w;
  auto run = std::async(std::launch::async, [&] {
    bringUp(*b, Context::Background(), w, st_, readProject(st_), UpMode::kPlain, {});
  });
  // The compose notice and the half-second pause before the retry wait on the
  // clock; move it only while something does.
  for (int i = 0; i < 100000 && run.wait_for(0s) != std::future_status::ready;) {
    // Advancing only while a timer is pending keeps fake time from running ahead of an operation
    // that has not yet started waiting; otherwise the test yields 1 ms of real time.
    if (clock_.PendingTimers() >= 1) {
      clock_.Advance(500ms);
      ++i;
    } else {
      run.wait_for(1ms);
    }
  }
  // A real-time bound, so a hang fails the test rather than blocking it.
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  run.get();
  auto starts = 0;
  for (const auto& l : runner_.CommandLines()) starts += l == "podman start shop_web_1";
  EXPECT_EQ(starts, 2);
  EXPECT_TRUE(w.str().find("[error] start: IPAM error: duplicate allocation is not allowed\n") !=
              std::string::npos)
      << w.str();
}

// The fake pod holds no containers, so the forced removal before the retry removes nothing, and
// both refused attempts end with the previous-image wording.
TEST_F(BringUpTest, RecreateRefusedTwiceWithNothingRemovedKeepsThePreviousImageWording) {
  runner_.ExpectAlways(
      {"podman-compose", "--in-pod=false", "up", "-d", "--force-recreate", "--no-deps", "web"},
      FakeRunner::Exit(1, "Error: name is in use\n"));
  auto out = up(UpMode::kRecreate, {"web"});
  EXPECT_NE(out.find("\n[warn] recreate refused (exit status 1); force-removing the containers "
                     "being replaced and retrying\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with(
      "\n[error] recreate failed, the stack still runs its previous image: name is in use\n"))
      << out;
}

TEST_F(BringUpTest, RecreateThatRemovedContainersSaysTheyAreDownAndBringsThemBack) {
  auto old = stackContainer("shop", "web", "w1", "running");
  // A creation time long before the run makes the container count as not recreated, which triggers
  // the forced removal.
  old["Created"] = "2020-01-01T00:00:00Z";
  pod_.setContainers({old});
  runner_.ExpectAlways(
      {"podman-compose", "--in-pod=false", "up", "-d", "--force-recreate", "--no-deps", "web"},
      FakeRunner::Exit(1, "Error: name is in use\n"));
  runner_.SetHandler([&](const FakeRunner::Call& c) -> std::optional<FakeRunner::Reply> {
    auto line = Join(c.argv, " ");
    // Removing the container empties the pod, so the later --no-recreate run has to create web
    // again.
    if (line == "podman rm -f shop_web_1") {
      pod_.setContainers(json::array());
      return FakeRunner::Ok("shop_web_1\n");
    }
    if (line == "podman-compose --in-pod=false up -d --no-recreate --no-deps web") {
      pod_.setContainers({stackContainer("shop", "web", "w2", "created")});
      return FakeRunner::Ok();
    }
    if (line == "podman start shop_web_1") return FakeRunner::Ok();
    return std::nullopt;
  });
  auto out = up(UpMode::kRecreate, {"web"});
  EXPECT_EQ(out.find("still runs its previous image"), std::string::npos) << out;
  EXPECT_NE(out.find("\n[error] recreate failed: name is in use. web is down: the forced removal "
                     "took the old container away; starting it again\n"),
            std::string::npos)
      << out;
  // The output ends with the successful start, with no error after it.
  EXPECT_TRUE(out.ends_with("$ podman start shop_web_1\n")) << out;
}

TEST_F(BringUpTest, RecreateWithEveryContainerNewDoesNotRetry) {
  auto fresh = stackContainer("shop", "web", "w1", "created");
  // Created at the clock's now, so no container is older than a second before the run, and nothing
  // is retried.
  fresh["Created"] = FormatRFC3339(clock_.Now());
  pod_.setContainers({fresh});
  runner_.Expect(
      {"podman-compose", "--in-pod=false", "up", "-d", "--force-recreate", "--no-deps", "web"},
      FakeRunner::Ok());
  runner_.Expect({"podman", "start", "shop_web_1"}, FakeRunner::Ok());
  auto out = up(UpMode::kRecreate, {"web"});
  EXPECT_EQ(out.find("[warn]"), std::string::npos) << out;
  // All scripted commands were consumed, so exactly the one compose run and one start happened.
  EXPECT_TRUE(runner_.Pending().empty());
}

TEST_F(BringUpTest, OrphanStorageOfThisStackOnly) {
  st_.name = "a";
  st_.compose = "services:\n  web:\n    build: .\n";
  // a_web_1 matches the name pattern with State "Storage", which shows the state is compared
  // without regard to case. a_b_web_1 would need a service b_web. oddname matches only by its
  // project label. a_web_2 is running, and xa_web_1 has another prefix.
  json list = json::array({
      {{"Id", "111111111111aaaa"}, {"Names", {"a_web_1"}}, {"State", "Storage"}},
      {{"Id", "222222222222bbbb"}, {"Names", {"a_b_web_1"}}, {"State", "storage"}},
      {{"Id", "333333333333cccc"},
       {"Names", {"oddname"}},
       {"State", "storage"},
       {"Labels", {{"io.podman.compose.project", "a"}}}},
      {{"Id", "444444444444dddd"}, {"Names", {"a_web_2"}}, {"State", "running"}},
      {{"Id", "555555555555eeee"}, {"Names", {"xa_web_1"}}, {"State", "storage"}},
  });
  runner_.Expect({"podman", "ps", "-a", "--external", "--format", "json"},
                 FakeRunner::Ok(list.dump()));
  runner_.Expect({"podman", "rm", "--storage", "--force", "111111111111aaaa"}, FakeRunner::Ok());
  runner_.Expect({"podman", "rm", "--storage", "--force", "333333333333cccc"},
                 FakeRunner::Exit(1, "busy\n"));
  auto b = backend();
  StringWriter w;
  removeOrphanStorage(*b, Context::Background(), w, st_, readProject(st_));
  // Ids are shown by their first 12 characters; a failed removal is reported with its exit status
  // and output, and does not stop the step.
  EXPECT_EQ(w.str(),
            "[quorl] removing orphaned storage container a_web_1 (111111111111) left by an "
            "earlier stack\n"
            "[quorl] removing orphaned storage container oddname (333333333333) left by an "
            "earlier stack\n"
            "[quorl] could not remove oddname: exit status 1: busy\n");
  EXPECT_TRUE(runner_.Pending().empty());
}

// The addresses a failed attach left reserved are released for this stack's
// own retrying containers only, and one listing of podman's containers tells
// both which holders live and which are the stack's.
TEST_F(BringUpTest, FailedAttachLeasesOfThisStackOnlyFromOneListing) {
  // Lease files live in a temporary tree: one directory per network and one file per address,
  // holding the holder's name and then the interface.
  char tmpl[] = "/tmp/bringup-net-XXXXXX";
  std::string root = mkdtemp(tmpl);
  net_.configDir = root + "/conf";
  net_.leaseDir = root + "/leases";
  net_.resultDir = root + "/results";
  std::filesystem::create_directories(net_.leaseDir + "/nat");
  std::filesystem::create_directories(net_.leaseDir + "/shop_front");
  std::filesystem::create_directories(net_.resultDir);
  auto lease = [&](const std::string& addr, const std::string& holder,
                   const std::string& network = "nat") {
    std::ofstream(net_.leaseDir + "/" + network + "/" + addr) << holder << "\neth0\n";
  };
  lease("10.88.0.3", "mine");     // this stack's container, attach never completed
  lease("10.88.0.4", "theirs");   // another stack's container in the same state
  lease("10.88.0.5", "running");  // this stack's running container
  // The stack's own network is known to podman by the project's name.
  lease("10.89.0.3", "mine", "shop_front");
  st_.compose =
      "services:\n  web:\n    build: .\n    networks: [nat, front]\n"
      "networks:\n  nat: {external: true}\n  front: {}\n";
  // mine is the stack's and not running, so its leases go; running is alive and theirs belongs to
  // stack other, so theirs stay.
  pod_.setContainers({stackContainer("shop", "web", "mine", "created"),
                      stackContainer("shop", "web", "running", "running"),
                      stackContainer("other", "web", "theirs", "created")});
  auto b = backend();
  StringWriter w;
  releaseOrphanAddresses(*b, Context::Background(), w, st_, readProject(st_));
  EXPECT_EQ(w.str(),
            "[quorl] released 10.88.0.3 on nat: a failed start left it reserved to the container "
            "now retrying\n"
            "[quorl] released 10.89.0.3 on shop_front: a failed start left it reserved to the "
            "container now retrying\n");
  EXPECT_FALSE(std::filesystem::exists(net_.leaseDir + "/shop_front/10.89.0.3"));
  EXPECT_FALSE(std::filesystem::exists(net_.leaseDir + "/nat/10.88.0.3"));
  EXPECT_TRUE(std::filesystem::exists(net_.leaseDir + "/nat/10.88.0.4"));
  EXPECT_TRUE(std::filesystem::exists(net_.leaseDir + "/nat/10.88.0.5"));
  // The fake pod saw exactly one container listing request for the whole step.
  int listings = 0;
  for (const auto& r : pod_.requests()) listings += r.starts_with("GET containers/json?");
  EXPECT_EQ(listings, 1);
  std::filesystem::remove_all(root);
}

TEST(MissingServices, WantedOrder) {
  stack::Stack st;
  st.compose = "services:\n  a:\n    build: .\n  b:\n    build: .\n  c:\n    build: .\n";
  LibpodContainer b;
  b.labels = {{"io.podman.compose.service", "b"}};
  // With no services given, the project's order is kept (a before c); given services keep their
  // own order, so c comes back alone.
  EXPECT_EQ(missingServices(readProject(st), {}, {b}), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(missingServices(readProject(st), {"c", "b"}, {b}), (std::vector<std::string>{"c"}));
  // Compose text that does not parse yields no services, so nothing is missing.
  st.compose = "::not yaml";
  EXPECT_TRUE(missingServices(readProject(st), {}, {}).empty());
}

}  // namespace
}  // namespace quorl::podman
