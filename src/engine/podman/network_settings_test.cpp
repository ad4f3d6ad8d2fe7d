/*
 * Tests applyNetworkSettings and ComposeFile with a fake libpod socket (FakePod) that answers
 * container inspections, and a FakeRunner that expects exact podman commands. The compose tool
 * lacks network settings unless a test turns them on. Each test works in a temporary stack folder
 * holding the kPinned document. The expected output shows each podman command echoed to the writer
 * after "$ ".
 */
#include "engine/podman/network_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "compose/project.h"
#include "engine/podman/bringup.h"
#include "engine/podman/fake_pod_test.h"
#include "stack/stack.h"

namespace quorl::podman {
namespace {

using hostexec::FakeRunner;

// app pins an IPv4 address and an extra alias, db pins only an address, and plain sets no
// networks. editnet is external, and the expected commands use it under that name.
constexpr char kPinned[] = R"(services:
  app:
    image: localhost/busybox:test
    networks:
      editnet:
        ipv4_address: 172.31.77.10
        aliases: [web]
  db:
    image: localhost/busybox:test
    networks:
      editnet: {ipv4_address: 172.31.77.11}
  plain:
    image: localhost/busybox:test
networks:
  editnet: {external: true}
)";

// podman's inspection of a container on editnet.
json onEditnet(const std::string& ip, std::vector<std::string> aliases) {
  // Builds the shape endpointsOf reads, NetworkSettings.Networks.editnet. With no
  // GlobalIPv6Address, the IPv6 address reads as empty.
  return json{{"NetworkSettings",
               {{"Networks",
                 {{"editnet", {{"IPAddress", ip}, {"MacAddress", "aa:bb:cc:dd:ee:ff"},
                               {"Aliases", aliases}}}}}}}};
}

class NetworkSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorl-netset-XXXXXX";
    st_.name = "pinned";
    // mkdtemp rewrites tmpl in place, and TearDown removes the directory.
    st_.dir = mkdtemp(tmpl);
    st_.compose = kPinned;
    tool_.command = {"podman-compose"};
    // networkSettings false is what makes both ComposeFile and applyNetworkSettings act.
    tool_.networkSettings = false;
  }
  void TearDown() override { std::filesystem::remove_all(st_.dir); }

  // A fresh Backend on each call, so a test can change tool_ first.
  std::unique_ptr<Backend> backend() {
    HostDeps d;
    d.runner = &runner_;
    d.probes = quietProbes();
    d.compose = tool_;
    return std::make_unique<Backend>(pod_.socket(), d);
  }
  std::string apply(const std::vector<LibpodContainer>& containers) {
    auto b = backend();
    StringWriter w;
    applyNetworkSettings(*b, Context::Background(), w, st_, readProject(st_), containers);
    return w.str();
  }
  // Labels in podman-compose's form, from which the service is read. The expected commands name
  // the container by its single name, pinned_<service>_1.
  static LibpodContainer container(const std::string& service, const std::string& id) {
    LibpodContainer c;
    c.id = id;
    c.names = {"pinned_" + service + "_1"};
    c.labels = {{"io.podman.compose.project", "pinned"}, {"io.podman.compose.service", service}};
    return c;
  }

  ComposeTool tool_;
  FakePod pod_;
  FakeRunner runner_;
  stack::Stack st_;
};

TEST_F(NetworkSettingsTest, ReconnectsOnlyTheContainersWithoutTheirSettings) {
  // a1 is on .2 against the pinned .10, so it is reconnected. d1 already has .11 and no wanted
  // aliases, so it is left alone.
  pod_.setInspect("a1", onEditnet("172.31.77.2", {"app", "a1"}));
  pod_.setInspect("d1", onEditnet("172.31.77.11", {"db", "d1"}));
  runner_.Expect({"podman", "network", "disconnect", "editnet", "pinned_app_1"}, FakeRunner::Ok());
  runner_.Expect({"podman", "network", "connect", "--alias", "app", "--alias", "web", "--ip",
                  "172.31.77.10", "editnet", "pinned_app_1"},
                 FakeRunner::Ok());
  EXPECT_EQ(apply({container("app", "a1"), container("db", "d1"), container("plain", "p1")}),
            "$ podman network disconnect editnet pinned_app_1\n"
            "$ podman network connect --alias app --alias web --ip 172.31.77.10 editnet "
            "pinned_app_1\n");
  // Pending being empty shows that every expected command ran.
  EXPECT_TRUE(runner_.Pending().empty());
  // The plain service has nothing to apply: podman is not even asked.
  for (const auto& r : pod_.requests()) EXPECT_EQ(r.find("p1"), std::string::npos) << r;

  // An alias missing is reason enough too.
  pod_.setInspect("a1", onEditnet("172.31.77.10", {"app"}));
  // The address now matches, but web is missing from Aliases, so settled fails on the alias check
  // alone.
  runner_.Expect({"podman", "network", "disconnect", "editnet", "pinned_app_1"}, FakeRunner::Ok());
  runner_.Expect({"podman", "network", "connect", "--alias", "app", "--alias", "web", "--ip",
                  "172.31.77.10", "editnet", "pinned_app_1"},
                 FakeRunner::Ok());
  (void)apply({container("app", "a1")});
  EXPECT_TRUE(runner_.Pending().empty());
}

TEST_F(NetworkSettingsTest, AnAddressNotTakenIsAnErrorAndTheContainerStaysOnTheNetwork) {
  // db is on .3. The pinned connect exits 125, so the error line and the plain connect follow.
  pod_.setInspect("d1", onEditnet("172.31.77.3", {"db"}));
  runner_.Expect({"podman", "network", "disconnect", "editnet", "pinned_db_1"}, FakeRunner::Ok());
  runner_.Expect(
      {"podman", "network", "connect", "--alias", "db", "--ip", "172.31.77.11", "editnet",
       "pinned_db_1"},
      FakeRunner::Exit(125, "Error: requested ip address 172.31.77.11 is already allocated\n"));
  // The fallback connect carries the alias but no --ip.
  runner_.Expect({"podman", "network", "connect", "--alias", "db", "editnet", "pinned_db_1"},
                 FakeRunner::Ok());
  auto out = apply({container("db", "d1")});
  EXPECT_NE(out.find("\n[error] db could not take its settings on editnet: "), std::string::npos)
      << out;
  EXPECT_NE(out.find("already allocated"), std::string::npos) << out;
  EXPECT_TRUE(runner_.Pending().empty());
}

TEST_F(NetworkSettingsTest, NothingWhereComposeAppliesThemItself) {
  // With networkSettings true, no inspection is made, no command runs, and ComposeFile neither
  // writes a copy nor adds -f.
  tool_.networkSettings = true;
  pod_.setInspect("a1", onEditnet("172.31.77.2", {"app"}));
  EXPECT_EQ(apply({container("app", "a1")}), "");
  EXPECT_TRUE(pod_.requests().empty());
  auto b = backend();
  StringWriter w;
  ComposeFile file(*b, w, st_);
  EXPECT_EQ(file.with({"up", "-d"}), (std::vector<std::string>{"up", "-d"}));
  EXPECT_FALSE(PathExists(st_.dir + "/" + kNamesOnlyCompose));
}

TEST_F(NetworkSettingsTest, ComposeReadsACopyWithNamesForTheLengthOfOneCommand) {
  auto b = backend();
  StringWriter w;
  std::string copy = st_.dir + "/" + kNamesOnlyCompose;
  {
    ComposeFile file(*b, w, st_);
    EXPECT_EQ(file.with({"down"}), (std::vector<std::string>{"-f", kNamesOnlyCompose, "down"}));
    auto text = ReadFile(copy);
    ASSERT_TRUE(text) << text.error().message();
    // The copy holds exactly the names-only conversion, with mode 0600 and no other permission
    // bits.
    EXPECT_EQ(*text, compose::NetworksAsNames(kPinned));
    EXPECT_EQ(std::filesystem::status(copy).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // The copy is removed once file goes out of scope.
  EXPECT_FALSE(PathExists(copy));
  // A document that names its networks only needs no copy.
  st_.compose = "services:\n  app:\n    image: x\n    networks: [editnet]\n";
  // NetworksAsNames gives nothing for this document, so no copy is written and no warning appears
  // in w.
  ComposeFile file(*b, w, st_);
  EXPECT_EQ(file.with({"down"}), (std::vector<std::string>{"down"}));
  EXPECT_FALSE(PathExists(copy));
  EXPECT_EQ(w.str(), "");
}

}  // namespace
}  // namespace quorl::podman
