// Networks and images of the podman engine against a scripted libpod.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "compose/project.h"
#include "engine/errors.h"
#include "engine/platform.h"
#include "engine/podman/bringup.h"
#include "engine/podman/fake_pod_test.h"
#include "engine/podman/image_steps.h"
#include "stack/manager.h"

namespace quorl::podman {
namespace {

using hostexec::FakeRunner;

// Each test gets a fresh directory under /tmp with a cni plugin dir and a net.d config dir, a
// scripted libpod in pod_, and runner_ to script host commands.
class NetImgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/podnet-XXXXXX";
    // mkdtemp fills in the six X characters of tmpl in place, and dir_ copies the result before
    // tmpl goes out of scope.
    dir_ = mkdtemp(tmpl);
    // Only cni and net.d exist at the start; the lease and result dirs that backend() names are
    // not created here.
    std::filesystem::create_directories(dir_ + "/cni");
    std::filesystem::create_directories(dir_ + "/net.d");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Each call builds a new Backend on pod_'s socket with every host path under dir_, so tests
  // steer it by dropping plugin files and conflists there; expectations on runner_ apply to every
  // Backend made here.
  std::unique_ptr<Backend> backend() {
    HostDeps d;
    d.runner = &runner_;
    d.probes = quietProbes();
    d.cniPluginDir = dir_ + "/cni";
    d.net.configDir = dir_ + "/net.d";
    d.net.leaseDir = dir_ + "/leases";
    d.net.resultDir = dir_ + "/results";
    return std::make_unique<Backend>(pod_.socket(), d);
  }
  void conflist(const std::string& name, const std::string& type,
                const std::string& forEngine = "") {
    json plugin = {{"type", type},
                   {"bridge", "br-" + name},
                   {"ipam",
                    {{"type", "host-local"},
                     {"ranges", {{{{"subnet", "10.9.0.0/24"}, {"gateway", "10.9.0.1"}}}}}}}};
    json doc = {{"cniVersion", "0.4.0"}, {"name", name}, {"plugins", {plugin}}};
    // An empty forEngine writes no x-quorl block at all.
    if (!forEngine.empty()) doc["x-quorl"] = {{"for", forEngine}};
    std::ofstream(dir_ + "/net.d/" + name + ".conflist") << doc.dump();
  }
  std::string dir_;
  FakePod pod_;
  FakeRunner runner_;
};

// dir_/cni holds no epair file here, and a single kind, nat, is offered.
TEST_F(NetImgTest, KindsWithoutThePluginAreNatOnly) {
  auto kinds = backend()->NetworkKinds();
  ASSERT_EQ(kinds.size(), 1u);
  EXPECT_EQ(kinds[0].id, "nat");
  EXPECT_EQ(kinds[0].label, "bridge");
  EXPECT_TRUE(kinds[0].supportsMtu);
}

TEST_F(NetImgTest, CreateRefusalsAndTheNatCommand) {
  // Every run of the epair plugin exits 127, so the FEATURES query of the DHCP case learns nothing
  // and DHCP is refused.
  runner_.ExpectAlways({dir_ + "/cni/epair"}, FakeRunner::Exit(127));
  auto b = backend();
  struct Case {
    engine::NetworkSpec spec;
    std::string err;
  };
  // Each spec must fail with exactly this message; an empty kind gets past the kind check to the
  // DHCP question, and a 64-character name is refused like one that starts with a dash.
  std::vector<Case> cases = {
      {{.name = "x", .kind = "macvlan"}, "unknown network kind \"macvlan\""},
      {{.name = "x", .kind = "", .addressSource = "dhcp"},
       "the installed epair plugin cannot do DHCP; upgrade sysutils/tarnlink or choose a pool"},
      {{.name = "x", .kind = "nat", .subnet = "8.8.8.0/24"},
       "8.8.8.0/24 is not a private range: a network the engine creates must be one it owns "
       "(10.x, 172.16-31.x, 192.168.x)"},
      {{.name = "x", .kind = "nat", .subnet = "10.1.0.0"},
       "invalid subnet \"10.1.0.0\": want a CIDR like 10.100.0.0/24"},
      {{.name = "x", .kind = "nat", .gateway = "nope"},
       "invalid gateway \"nope\": want an IP address like 10.100.0.1"},
      {{.name = "-x", .kind = "nat"},
       "invalid network name \"-x\": letters, digits, dot, dash and underscore only"},
      {{.name = std::string(64, 'a'), .kind = "nat"},
       "invalid network name \"" + std::string(64, 'a') +
           "\": letters, digits, dot, dash and underscore only"},
  };
  for (const auto& c : cases) {
    auto r = b->CreateNetwork(Context::Background(), c.spec);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
  auto calls = runner_.Calls();
  ASSERT_EQ(calls.size(), 1u);  // the FEATURES query of the DHCP case, nothing else
  // The plugin query is passed through the environment, with CNI_COMMAND as its last entry.
  ASSERT_TRUE(calls[0].env.has_value());
  EXPECT_EQ(calls[0].env->back(), "CNI_COMMAND=FEATURES");
  // An accepted nat spec becomes podman network create with subnet, gateway and --opt mtu=9000,
  // and the name last; the runner only answers Ok and writes no file.
  runner_.Expect({"podman", "network", "create", "--subnet", "10.100.0.0/24", "--gateway",
                  "10.100.0.1", "--opt", "mtu=9000", "lan1"},
                 FakeRunner::Ok());
  auto r = b->CreateNetwork(Context::Background(), {.name = "lan1",
                                                    .kind = "nat",
                                                    .subnet = "10.100.0.0/24",
                                                    .gateway = "10.100.0.1",
                                                    .mtu = 9000});
  ASSERT_FALSE(r);  // podman wrote no configuration list here
  // A zero exit is not enough: the backend then looks for net.d/lan1.conflist and fails when it is
  // absent.
  EXPECT_EQ(r.error().message(), "podman network create lan1: conflist was not written at " + dir_ +
                                     "/net.d/lan1.conflist");
  runner_.Expect({"podman", "network", "create", "auto"}, FakeRunner::Ok());
  conflist("auto", "bridge");
  r = b->CreateNetwork(Context::Background(), {.name = "auto", .kind = "nat"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->subnet, "10.9.0.0/24");
  EXPECT_EQ(r->gateway, "10.9.0.1");
  EXPECT_EQ(r->driver, "bridge");
}

// The plugin's reply is delayed 10 minutes on the clock that the test advances by 5 s only, so
// just the 5 s limit can end the wait.
TEST_F(NetImgTest, AHangingFeaturesQueryIsCutAfterFiveSeconds) {
  FakeClock clock;
  runner_.SetClock(&clock);
  std::ofstream(dir_ + "/cni/epair") << "";
  FakeRunner::Reply hang = FakeRunner::Ok("dhcp\n");
  hang.delay = std::chrono::minutes(10);
  runner_.ExpectAlways({dir_ + "/cni/epair"}, hang);
  HostDeps d;
  d.runner = &runner_;
  d.clock = &clock;
  d.apiClock = &RealClock();
  d.probes = quietProbes();
  d.cniPluginDir = dir_ + "/cni";
  Backend b(pod_.socket(), d);
  // pluginSupports blocks, so it runs on another thread while this one moves the clock.
  auto answer = std::async(std::launch::async, [&] { return b.pluginSupports("dhcp"); });
  ASSERT_TRUE(clock.WaitForTimers(2));  // the 5 s limit and the plugin's run
  // Advancing exactly 5 s fires the limit while the plugin's 10 minute timer is still pending, so
  // false comes from the cut even though the reply would have said dhcp.
  clock.Advance(std::chrono::seconds(5));
  EXPECT_FALSE(answer.get());
}

TEST_F(NetImgTest, RemoveRefusesWhileUsedAndListsUsersSorted) {
  conflist("shared", "bridge");
  // Users are named by container name; the third container has no name and adds nobody, and the
  // message lists db before web although web comes first here.
  pod_.setContainers({{{"Names", {"web"}}, {"Networks", {"shared"}}},
                      {{"Names", {"db"}}, {"Networks", {"shared", "other"}}},
                      {{"Names", json::array()}, {"Networks", {"shared"}}}});
  auto b = backend();
  auto r = b->RemoveNetwork(Context::Background(), "shared", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(engine::IsInUse(r.error()));
  EXPECT_EQ(r.error().message(), "resource in use: shared is attached to db, web");
  // Forced removal skips the in-use refusal and runs podman network rm -f.
  runner_.Expect({"podman", "network", "rm", "-f", "shared"}, FakeRunner::Ok());
  EXPECT_TRUE(b->RemoveNetwork(Context::Background(), "shared", true));
  // A network with no conflist under net.d is reported missing, naming the path that was looked
  // for.
  r = b->RemoveNetwork(Context::Background(), "gone", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no network \"gone\" at " + dir_ + "/net.d/gone.conflist");
}

TEST_F(NetImgTest, ListingHidesBuiltInsComposeAndOtherEngines) {
  // jailnet's conflist is marked for appjail, so it is hidden although libpod lists it; lanx has
  // only a conflist and is still shown.
  conflist("jailnet", "bridge", "appjail");
  conflist("mine", "bridge");
  conflist("lanx", "epair");
  // Of these, podman and host are the built-ins, and shop_default carries the compose project
  // label; all three are hidden.
  pod_.setNetworks(json::array({
      {{"name", "podman"}, {"driver", "bridge"}},
      {{"name", "host"}, {"driver", "host"}},
      {{"name", "shop_default"},
       {"driver", "bridge"},
       {"labels", {{"io.podman.compose.project", "shop"}}}},
      {{"name", "jailnet"}, {"driver", "bridge"}},
      {{"name", "mine"}, {"driver", "bridge"}},
      {{"name", "nat1"},
       {"driver", "bridge"},
       {"subnets", {{{"subnet", "10.5.0.0/24"}, {"gateway", "10.5.0.1"}}}}},
  }));
  pod_.setContainers({{{"Names", {"web"}}, {"Networks", {"nat1"}}}});
  auto b = backend();
  auto nets = b->Networks(Context::Background());
  ASSERT_TRUE(nets) << nets.error().message();
  std::vector<std::string> names;
  for (const auto& n : *nets) names.push_back(n.name);
  // The libpod networks mine and nat1 come before lanx, which only exists as a conflist.
  EXPECT_EQ(names, (std::vector<std::string>{"mine", "nat1", "lanx"}));
  EXPECT_EQ((*nets)[0].subnet, "10.9.0.0/24");  // from its configuration list
  // nat1 has no conflist; its users come from the containers list, where web is attached to it.
  EXPECT_EQ((*nets)[1].usedBy, (std::vector<std::string>{"web"}));
  EXPECT_EQ((*nets)[2].problem,
            "podman cannot load this network: the epair plugin is not installed at " + dir_ +
                "/cni/epair");
  // With containers/json answering 500 the listing still succeeds, only without users.
  pod_.pin("containers/json", 500);
  nets = b->Networks(Context::Background());
  ASSERT_TRUE(nets);
  EXPECT_TRUE((*nets)[1].usedBy.empty());
}

TEST_F(NetImgTest, ParentSetupChecks) {
  auto b = backend();
  struct Case {
    std::string kind, iface, vlan, err;
  };
  // The VLAN id must parse as 1 to 4094 (0, 4095 and x fail), a 16-character interface name is
  // refused, and nat takes no parent at all.
  for (const auto& c : std::vector<Case>{
           {"nat", "em0", "", "network kind \"nat\" takes no parent"},
           {"lan", "em0", "0", "VLAN id must be a number from 1 to 4094"},
           {"lan", "em0", "4095", "VLAN id must be a number from 1 to 4094"},
           {"lan", "em0", "x", "VLAN id must be a number from 1 to 4094"},
           {"lan", "abcdefghijklmnop", "", "invalid interface name \"abcdefghijklmnop\""},
       }) {
    auto r = b->ParentSetup(Context::Background(), c.kind, c.iface, c.vlan);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
  // Valid input reaches the LAN side, which this backend does not have.
  auto r = b->ParentSetup(Context::Background(), "lan", "em0", "auto");
  // "auto" passes the VLAN check, and the failure that follows is a not-supported error, not a
  // validation message.
  ASSERT_FALSE(r);
  EXPECT_TRUE(engine::IsNotSupported(r.error()));
}

TEST_F(NetImgTest, ImageInspections) {
  pod_.setImage(
      "web:1",
      {{"RepoDigests", {"a.io/web@sha256:d1", "b.io/web@sha256:d2"}},
       {"Config", {{"ExposedPorts", {{"8080/tcp", json::object()}, {"53/udp", json::object()}}}}},
       {"Os", "linux"},
       {"Architecture", "arm64"}});
  auto b = backend();
  // The ports come back sorted: 53/udp before 8080/tcp.
  EXPECT_EQ(*b->ImageExposedPorts(Context::Background(), "web:1"),
            (std::vector<std::string>{"53/udp", "8080/tcp"}));
  // An unknown image gives an empty digest list and an empty platform rather than an error; only
  // the 500 below is an error.
  EXPECT_TRUE(b->ImageRepoDigests(Context::Background(), "nope:1")->empty());
  EXPECT_EQ(*ImagePlatform(*b, Context::Background(), "web:1"), "linux/arm64");
  EXPECT_EQ(*ImagePlatform(*b, Context::Background(), "nope:1"), "");
  pod_.pin("images/web:1/json", 500);
  auto err = b->ImageRepoDigests(Context::Background(), "web:1");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "libpod images inspect: unexpected status 500 Internal Server Error");
}

TEST_F(NetImgTest, RunningImagesFirstContainerOfEachService) {
  auto first = stackContainer("shop", "web", "c1");
  auto second = stackContainer("shop", "web", "c2");
  auto bare = stackContainer("shop", "", "c3");
  // bare's labels are replaced by the project label alone, so it belongs to shop but to no service
  // and is left out.
  bare["Labels"] = {{"io.podman.compose.project", "shop"}};
  pod_.setContainers({first, second, bare});
  // Only c1 is inspected; c2 is the second container of web and is skipped.
  pod_.setInspect("c1", {{"Image", "img1"}, {"ImageName", "web:1"}, {"ImageDigest", "sha256:d1"}});
  pod_.setImage("img1", {{"RepoDigests", {"a.io/web@sha256:d1", "b.io/web@sha256:d2", "junk"}}});
  stack::Stack st;
  st.name = "shop";
  auto running = backend()->RunningImages(Context::Background(), st);
  ASSERT_TRUE(running) << running.error().message();
  ASSERT_EQ(running->size(), 1u);
  EXPECT_EQ((*running)[0].service, "web");
  EXPECT_EQ((*running)[0].ref, "web:1");
  // Only the part after "@" is kept, and "junk", which has none, is dropped.
  EXPECT_EQ((*running)[0].digests, (std::vector<std::string>{"sha256:d1", "sha256:d2"}));
}

TEST_F(NetImgTest, WrongPlatformAndPullMissing) {
  stack::Stack st;
  st.name = "shop";
  st.dir = "/stacks/shop";
  // local has a build entry, so it is never pulled; web:1 is present but built for plan9/mips.
  st.compose =
      "services:\n  web:\n    image: web:1\n  a:\n    image: a:1\n  b:\n    image: b:1\n"
      "  c:\n    image: c:1\n  local:\n    image: local:1\n    build: .\n";
  pod_.setImage("web:1", {{"Os", "plan9"}, {"Architecture", "mips"}});
  auto b = backend();
  EXPECT_EQ(wrongPlatform(*b, Context::Background(), readProject(st), {}),
            (std::vector<std::string>{"[error] web: web:1 is built for plan9/mips; this host is " +
                                      engine::HostPlatform() + ", so it cannot run here"}));
  // With {"a"} as the last argument, web is no longer reported.
  EXPECT_TRUE(wrongPlatform(*b, Context::Background(), readProject(st), {"a"}).empty());
  runner_.Expect({"podman", "pull", "a:1"}, FakeRunner::Ok("ok\n"));
  // b's failure text is turned by pullError into the line the output must end with.
  runner_.Expect({"podman", "pull", "b:1"},
                 FakeRunner::Exit(125, "Error: initializing source docker://b:1: denied\n"));
  StringWriter w;
  auto r = pullMissing(*b, Context::Background(), w, st, readProject(st), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(w.str().ends_with(
      "\n[error] the image b:1 could not be downloaded: initializing source docker://b:1: "
      "denied\n"))
      << w.str();
  // The pulls stop at b:1, so c:1 is never tried.
  EXPECT_EQ(runner_.CommandLines(),
            (std::vector<std::string>{"podman pull a:1", "podman pull b:1"}));
}

// pullMissing stores the platform of each image it finds in platforms, and wrongPlatform answers
// from that map, so pod_ receives no new request.
TEST_F(NetImgTest, TheImagesPullMissingFoundAreNotInspectedAgain) {
  stack::Stack st;
  st.name = "shop";
  st.dir = "/stacks/shop";
  st.compose = "services:\n  web:\n    image: web:1\n  db:\n    image: db:1\n";
  pod_.setImage("web:1", {{"Os", "plan9"}, {"Architecture", "mips"}});
  pod_.setImage("db:1", {{"Os", "linux"}, {"Architecture", "amd64"}});
  auto b = backend();
  StringWriter w;
  ImagePlatforms platforms;
  auto project = readProject(st);
  ASSERT_TRUE(pullMissing(*b, Context::Background(), w, st, project, {}, &platforms));
  EXPECT_EQ(platforms, (ImagePlatforms{{"web:1", "plan9/mips"}, {"db:1", "linux/amd64"}}));
  auto asked = pod_.requests().size();
  // One finding: web:1 is plan9/mips, while db:1 matches the host.
  EXPECT_EQ(wrongPlatform(*b, Context::Background(), project, {}, &platforms).size(), 1u);
  EXPECT_EQ(pod_.requests().size(), asked);
}

}  // namespace
}  // namespace quorl::podman
