/*
 * Checks service views against a temporary host network directory holding one LAN network and one
 * bridge network. The cases cover how attachStatus pairs containers with views, which addresses
 * count as reachable, and how a compose text becomes views and JSON.
 */
#include "daemon/service_views.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "daemon/test_support.h"

namespace quorl::daemon {
namespace {

// Builds a running container with an optional service label and a single address, and no
// per-network addresses.
engine::ContainerStatus container(std::string name, std::string service = "",
                                  std::string address = "") {
  engine::ContainerStatus c;
  c.name = std::move(name);
  c.service = std::move(service);
  c.state = "running";
  c.address = std::move(address);
  return c;
}

std::vector<ServiceView> views(std::initializer_list<std::string> names) {
  std::vector<ServiceView> out;
  for (const auto& n : names) out.push_back(ServiceView{.name = n});
  return out;
}

class ServiceViews : public ::testing::Test {
 protected:
  // lan0 uses an epair plugin, so ownAddress accepts it; nat0 is a bridge and is not LAN.
  void SetUp() override {
    host.configDir = tmp.str();
    ASSERT_TRUE(WriteFileAtomic(
        tmp.str() + "/lan0.conflist",
        R"({"cniVersion":"0.4.0","name":"lan0","plugins":[{"type":"epair","master":"bridge0",)"
        R"("ipam":{"type":"host-local","ranges":[[{"subnet":"192.168.1.0/24"}]]}}]})",
        0644));
    ASSERT_TRUE(WriteFileAtomic(
        tmp.str() + "/nat0.conflist",
        R"({"cniVersion":"0.4.0","name":"nat0","plugins":[{"type":"bridge","bridge":"cni0"}]})",
        0644));
  }
  testing::TempDir tmp;
  hostnet::Host host;
};

TEST_F(ServiceViews, MatchingContainersToServices) {
  struct Case {
    std::string what;
    std::vector<std::string> services;
    std::vector<engine::ContainerStatus> containers;
    std::vector<std::string> want;  // matched container per view, "" for none
  };
  // In the first case, web takes shop_web_1 through the "_web_" rule even though it is listed
  // second. In the label case, view web takes container shop_db by its label, which leaves
  // "other", labelled shop_db, for view shop_db. In the last case, a_web goes to web and web2
  // matches no rule. Three unmatched containers for two views skip the positional pairing.
  const std::vector<Case> cases = {
      {"name rule without labels",
       {"web", "db"},
       {container("shop_db_1"), container("shop_web_1")},
       {"shop_web_1", "shop_db_1"}},
      {"paired by position", {"web", "db"}, {container("x1"), container("x2")}, {"x1", "x2"}},
      {"three unmatched: nothing",
       {"web", "db"},
       {container("x1"), container("x2"), container("x3")},
       {"", ""}},
      {"label wins over the name",
       {"web", "shop_db"},
       {container("shop_db", "web"), container("other", "shop_db")},
       {"shop_db", "other"}},
      {"exact name", {"db"}, {container("web"), container("db")}, {"db"}},
      {"one container per view", {"web", "web2"}, {container("a_web", "web")}, {"a_web", ""}},
  };
  for (const Case& c : cases) {
    std::vector<ServiceView> vs;
    for (const auto& s : c.services) vs.push_back(ServiceView{.name = s});
    engine::StackStatus st;
    st.containers = c.containers;
    attachStatus(vs, st, host);
    std::vector<std::string> got;
    for (const auto& v : vs) got.push_back(v.container);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST_F(ServiceViews, NoContainersLeavesViewsAlone) {
  auto vs = views({"web"});
  engine::StackStatus st;
  // First with containers unset, then with an empty list; both take the early return.
  attachStatus(vs, st, host);
  st.containers = std::vector<engine::ContainerStatus>{};
  attachStatus(vs, st, host);
  EXPECT_EQ(vs[0].container, "");
}

TEST_F(ServiceViews, LanAddressIsLiveAndShown) {
  ServiceView v{.name = "web"};
  v.networks = {compose::Attachment{.Network = "lan0"}};
  std::vector<ServiceView> vs{v};
  engine::StackStatus st;
  // The container has no per-network addresses, so live comes from the one-network fallback.
  st.containers = std::vector<engine::ContainerStatus>{container("w", "web", "192.168.1.40")};
  attachStatus(vs, st, host);
  EXPECT_EQ(vs[0].live, (std::map<std::string, std::string>{{"lan0", "192.168.1.40"}}));
  EXPECT_EQ(vs[0].address, "192.168.1.40");
  EXPECT_EQ(linkHost(vs, host), "192.168.1.40");
}

TEST_F(ServiceViews, ReachableAddressPrefersTheLan) {
  std::vector<compose::Attachment> atts = {{.Network = "nat0", .IP = "10.0.0.2"},
                                           {.Network = "lan0", .IP = "192.168.1.9"}};
  // nat0 is skipped as a bridge network, which leaves lan0's pinned address.
  EXPECT_EQ(reachableAddress(atts, {}, host), "192.168.1.9");
  // A live lan0 address beats its pin.
  EXPECT_EQ(reachableAddress(atts, {{"lan0", "192.168.1.50"}}, host), "192.168.1.50");
  // With only a bridge attachment there is no reachable address.
  EXPECT_EQ(reachableAddress({atts[0]}, {}, host), "");
  EXPECT_TRUE(ownAddress("lan0", host));
  EXPECT_FALSE(ownAddress("nat0", host));
  EXPECT_FALSE(ownAddress("missing", host));
  // Rejected by ValidName before any lookup.
  EXPECT_FALSE(ownAddress("../etc", host));
}

TEST_F(ServiceViews, ComposeViews) {
  stack::Stack st;
  st.name = "shop";
  st.env = "TAG=1.2\n";
  st.director = "  \n";  // blank: the compose text counts
  st.compose = R"(services:
  web:
    image: nginx:${TAG}
    ports:
      - "8080:80"
    volumes:
      - /srv/web:/usr/share/nginx/html:ro
      - data:/data
    networks:
      lan0:
        ipv4_address: 192.168.1.7
  tool:
    image: busybox
    network_mode: host
volumes:
  data: {}
networks:
  lan0:
    external: true
)";
  // An empty status makes attachStatus return at once, so only declared fields show.
  auto vs = stackServices(st, engine::StackStatus{}, host);
  ASSERT_EQ(vs.size(), 2u);
  auto j = toJson(vs);
  EXPECT_EQ(j[0]["image"], "nginx:1.2");
  EXPECT_EQ(j[0]["ports"][0]["hostPort"], 8080);
  EXPECT_EQ(
      j[0]["volumes"][0].dump(),
      R"({"source":"/srv/web","dest":"/usr/share/nginx/html","kind":"bind","readOnly":true,"options":["ro"]})");
  // A named volume has no source key and is of kind volume.
  EXPECT_EQ(j[0]["volumes"][1].dump(), R"({"dest":"/data","name":"data","kind":"volume"})");
  EXPECT_EQ(j[0]["networks"][0]["network"], "lan0");
  EXPECT_EQ(j[0]["networks"][0]["iface"], "eth0");
  // tool has no networks, volumes or ports, so only name, image and hostNetwork appear.
  EXPECT_EQ(j[1].dump(), R"({"name":"tool","image":"busybox","hostNetwork":true})");
  EXPECT_EQ(linkHost(vs, host), "192.168.1.7") << "the pin while the service is down";
}

}  // namespace
}  // namespace quorl::daemon
