/*
 * Tests conflicts, hostNetworkPorts and tcpInUse with small compose texts and hand-built statuses.
 * stackOf and container build the stacks and container records, and lanOnly treats lan0 as the
 * only network giving services their own addresses. The cases pin down precedence: which holder is
 * named when several hold a port or address, which ports count as the stack's own, and which ports
 * are never probed. The tcpInUse test opens real loopback listeners on ports the kernel picks.
 */
#include "install/conflicts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorl::install {
namespace {

stack::Stack stackOf(const std::string& name, const std::string& compose,
                     const std::string& desired = "running") {
  stack::Stack st;
  st.name = name;
  st.compose = compose;
  // An empty desired state leaves state unset, which otherStackPorts treats as not meant to run.
  if (!desired.empty()) {
    st.state = stack::State{};
    st.state->desired_state = desired;
  }
  return st;
}

engine::ContainerStatus container(const std::string& name, const std::string& service,
                                  const std::string& state, std::vector<engine::Port> ports = {}) {
  engine::ContainerStatus c;
  c.name = name;
  c.service = service;
  c.state = state;
  c.ports = std::move(ports);
  return c;
}

// lan0 gives its services addresses of their own; nat0 does not.
bool lanOnly(const std::string& network) { return network == "lan0"; }

TEST(Conflicts, PublishedPortsAgainstContainersStacksAndTheHost) {
  const std::vector<Neighbour> others = {
      {stackOf("media", "services:\n  app:\n    image: x\n    ports: [\"8096:8096\"]\n"), {}},
      {stackOf("idle", "services:\n  app:\n    image: x\n    ports: [\"8300:80\"]\n", "stopped"),
       {}},
      {stackOf("lanapp",
               "services:\n  app:\n    image: x\n    ports: [\"8400:80\"]\n    networks: "
               "[lan0]\nnetworks:\n  lan0: {external: true}\n"),
       {}},
      {stackOf("mixed",
               "services:\n  app:\n    image: x\n    ports: [\"8500:80\"]\n    networks: [lan0, "
               "nat0]\nnetworks:\n  lan0: {external: true}\n  nat0: {external: true}\n"),
       {}},
  };
  PortProbe probe;
  // 9000 belongs to a foreign container, 7000 to one whose name carries this stack's prefix, and
  // 8096 to a container while the media stack also publishes it.
  probe.usedPorts = {{"9000/tcp", "proxy"}, {"7000/tcp", "web_app_1"}, {"8096/tcp", "jelly"}};
  probe.hostListens = [](int port) { return port == 3000; };
  probe.ownAddress = lanOnly;

  struct Case {
    const char* what;
    std::string ports;
    std::optional<engine::StackStatus> own;
    std::vector<std::string> want;
  };
  engine::StackStatus running;
  // Its own container publishes host port 9000, which is what excuses 9000 in the restart case.
  running.containers = std::vector{container("web_app_1", "app", "running", {{9000, 80, "tcp"}})};
  // Each case gives the stack's port list; the stopped-by-choice case shows that desired state
  // decides, not whether containers run.
  const std::vector<Case> cases = {
      {"a container of someone else",
       "[\"9000:80\"]",
       std::nullopt,
       {"port 9000/tcp is already published by container \"proxy\" -- stop it or change this "
        "stack's port"}},
      {"a restart: its own containers hold it", "[\"9000:80\"]", running, {}},
      {"a container named after this stack is its own", "[\"7000:80\"]", std::nullopt, {}},
      {"a container wins over a stack", "[\"8096:80\"]", std::nullopt,
       {"port 8096/tcp is already published by container \"jelly\" -- stop it or change this "
        "stack's port"}},
      {"a stack stopped by choice holds nothing", "[\"8300:80\"]", std::nullopt, {}},
      {"a service with only its own LAN address publishes nothing", "[\"8400:80\"]",
       std::nullopt, {}},
      {"one own address beside a NAT network still publishes",
       "[\"8500:80\"]",
       std::nullopt,
       {"port 8500/tcp is already used by the stack \"mixed\" -- stop it or change this stack's "
        "port"}},
      {"a program on the host; UDP is never probed",
       "[\"3000:80\", \"3000:80/udp\"]",
       std::nullopt,
       {"port 3000/tcp is already in use by a process on the host -- free it or change this "
        "stack's port"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Named Web with a capital letter; after lower-casing, its prefix web_ matches the container
    // web_app_1.
    stack::Stack st = stackOf("Web", "services:\n  app:\n    image: x\n    ports: " + c.ports + "\n");
    EXPECT_EQ(conflicts(st, others, c.own, probe, "under Networking"), c.want);
  }
}

TEST(Conflicts, HostNetworkServicesAndTheirImagesPorts) {
  const std::string compose =
      "services:\n  dns:\n    image: pihole\n    network_mode: host\n  side:\n    image: "
      "pihole\n    network_mode: host\n  plain:\n    image: x\n"
      "x-quorl:\n  web_port: \"${WEB}\"\n";
  stack::Stack st = stackOf("Pi", compose);
  st.env = "WEB=80\n";
  std::vector<std::string> askedImages;
  std::vector<HostPort> ports = hostNetworkPorts(st, 80, [&](const std::string& image) {
    askedImages.push_back(image);
    return std::optional<std::vector<std::string>>({"53/udp", "80", "x/tcp", "67/udp"});
  });
  EXPECT_EQ(askedImages, (std::vector<std::string>{"pihole", "pihole"}));
  // Two host-network pihole services with four usable entries each: web port 80, then 53/udp, 80
  // and 67/udp; x/tcp is dropped, and plain is not on the host network.
  ASSERT_EQ(ports.size(), 8u);
  EXPECT_EQ(ports[0], (HostPort{"80/tcp", 80, "tcp", "dns", "pi_dns_1"}));
  EXPECT_EQ(ports[1], (HostPort{"53/udp", 53, "udp", "dns", "pi_dns_1"}));
  // Both the web port and the image's 80 appear; dropping the repeat is left to conflicts.
  EXPECT_EQ(ports[2], (HostPort{"80/tcp", 80, "tcp", "dns", "pi_dns_1"}));

  const std::vector<Neighbour> others = {
      {stackOf("dhcp", "services:\n  d:\n    image: x\n    ports: [\"67:67/udp\"]\n"), {}}};
  std::vector<int> probed;
  PortProbe probe;
  probe.usedPorts = {{"53/udp", "resolver"}};
  probe.hostListens = [&](int port) {
    probed.push_back(port);
    return port == 80;
  };
  probe.hostNetwork = ports;
  // Only dns's entries are reported, because side's keys repeat them and are skipped: 80/tcp hits
  // the host listener, 53/udp the resolver container and 67/udp the dhcp stack.
  EXPECT_EQ(
      conflicts(st, others, std::nullopt, probe, "in the Services tab"),
      (std::vector<std::string>{
          "port 80/tcp is already in use on the host, and \"dns\" runs on the host network so it "
          "can't bind it -- another stack with the same sidecar? stop it or move this stack off "
          "network_mode: host",
          "port 53/udp (dns, network_mode: host) is already published by container \"resolver\"",
          "port 67/udp (dns, network_mode: host) is already used by the stack \"dhcp\""}));
  // Each key once, and only TCP on the host.
  EXPECT_EQ(probed, std::vector<int>{80});

  // Its own running container already binds them.
  engine::StackStatus own;
  own.containers = std::vector{container("pi_dns_1", "dns", "running"),
                               container("pi_side_1", "side", "exited")};
  // dns has a running container, so its ports are skipped, and side's ports, whose container
  // exited, become the first of each key.
  probed.clear();
  EXPECT_EQ(conflicts(st, others, own, probe, "in the Services tab"),
            (std::vector<std::string>{
                "port 80/tcp is already in use on the host, and \"side\" runs on the host network "
                "so it can't bind it -- another stack with the same sidecar? stop it or move this "
                "stack off network_mode: host",
                "port 53/udp (side, network_mode: host) is already published by container "
                "\"resolver\"",
                "port 67/udp (side, network_mode: host) is already used by the stack \"dhcp\""}));
}

TEST(Conflicts, PinnedAddressesWinOverRunningOnes) {
  engine::StackStatus bStatus;
  engine::ContainerStatus c = container("b_db_1", "db", "running");
  // The second entry has an empty address and must be ignored.
  c.addresses = {{"lan0", "10.0.0.5"}, {"lan0 ", ""}};
  bStatus.containers = std::vector{c};
  const std::vector<Neighbour> others = {
      {stackOf("b", "services:\n  db:\n    image: x\n"), bStatus},
      {stackOf("media", "services:\n  db:\n    image: x\n    networks:\n      lan0:\n        "
                        "ipv4_address: 10.0.0.5\n      v6net:\n        ipv6_address: fd00::9\n"),
       {}},
  };
  stack::Stack st = stackOf(
      "new", "services:\n  web:\n    image: x\n    networks:\n      lan0:\n        ipv4_address: "
             "10.0.0.5\n      v6net:\n        ipv6_address: fd00::9\n");
  // The IPv4 text starts with 1 and so sorts before the fd00 one.
  EXPECT_EQ(conflicts(st, others, std::nullopt, PortProbe{}, "under Networking"),
            (std::vector<std::string>{
                "10.0.0.5 on lan0 is media's address (db) -- give web another address under "
                "Networking",
                "fd00::9 on v6net is media's address (db) -- give web another address under "
                "Networking"}));
}

// A listener on the loopback address of the family; 0 when there is none.
int listenOn(int family, int& fd) {
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back.
  fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  // A host with no IPv6 loopback, or any other failure, gives 0 so the caller can skip that
  // family.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4) != 0) {
    return 0;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                           : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

TEST(TcpInUse, FindsListenersOnEitherFamily) {
  int fd4 = -1, fd6 = -1;
  const int port4 = listenOn(AF_INET, fd4);
  ASSERT_NE(port4, 0);
  EXPECT_TRUE(tcpInUse("127.0.0.1", port4));
  const int port6 = listenOn(AF_INET6, fd6);
  if (port6 != 0) {
    EXPECT_TRUE(tcpInUse("::1", port6));
    // The brackets are trimmed, so the URL form of the address works too.
    EXPECT_TRUE(tcpInUse("[::1]", port6));
  }
  ::close(fd4);
  ::close(fd6);
  // With the listeners closed the connect is refused.
  EXPECT_FALSE(tcpInUse("127.0.0.1", port4)) << "refused";
  // The host is not numeric, so getaddrinfo fails before any connect.
  EXPECT_FALSE(tcpInUse("not an address", port4));
}

}  // namespace
}  // namespace quorl::install
