/*
 * Tests the status pieces on their own and through a Backend. Port decoding and exposed-port
 * selection are checked on fixed input. aggregateStatus runs with stub StatusParts, so health and
 * addresses are chosen per container. Backend::Status, listStackContainers and Backend::UsedPorts
 * run against a FakePod that serves canned libpod listings and records each request. A fresh
 * Backend is made wherever a listing must be fetched again.
 */
#include "engine/podman/status.h"

#include <gtest/gtest.h>

#include "engine/podman/fake_pod_test.h"
#include "stack/manager.h"

namespace quorl::podman {
namespace {

// A range of n expands to n consecutive mappings, with host and container port stepping together.
// Host port 0 stays 0 while the container port still steps, and range 0 counts as one. A missing
// protocol stays empty here; UsedPorts reads it as tcp later.
TEST(Ports, RangesExpandAndHostPortZeroStays) {
  auto ports = decodePorts(R"([
    {"host_port":8000,"container_port":80,"protocol":"tcp","range":3},
    {"host_port":0,"container_port":53,"protocol":"udp","range":2},
    {"host_port":9000,"container_port":90,"range":0}])");
  ASSERT_TRUE(ports);
  std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> got;
  for (const auto& p : *ports) got.emplace_back(p.hostPort, p.containerPort, p.protocol);
  EXPECT_EQ(got, (decltype(got){{8000, 80, "tcp"},
                                {8001, 81, "tcp"},
                                {8002, 82, "tcp"},
                                {0, 53, "udp"},
                                {0, 54, "udp"},
                                {9000, 90, ""}}));
  // A non-numeric host port or a broken document fails the whole decode.
  EXPECT_FALSE(decodePorts(R"([{"host_port":"x"}])"));
  EXPECT_FALSE(decodePorts("{"));
}

TEST(ExposedTCP, NumbersWithTcpSorted) {
  LibpodContainer c;
  c.exposedPorts = {{"80", {"tcp"}}, {"53", {"udp", "tcp"}}, {"x", {"tcp"}}, {"443", {"udp"}}};
  EXPECT_EQ(exposedTCP(c), (std::vector<std::int64_t>{53, 80}));
}

// A podman-style container: its name has a leading slash, its id is "<name>-id", and its compose
// service label equals the name.
LibpodContainer ctr(std::string name, std::string state, bool exited = false, std::int64_t code = 0,
                    std::int64_t restarts = 0) {
  LibpodContainer c;
  c.id = name + "-id";
  c.names = {"/" + name};
  c.state = std::move(state);
  c.exited = exited;
  c.exitCode = code;
  c.restarts = restarts;
  c.labels = {{"com.docker.compose.service", name}};
  return c;
}

TEST(Aggregate, StackStatesAndExitDetails) {
  StatusParts judge;
  // Every container passed to health is judged running except "/slow", which stays starting with a
  // detail.
  judge.health = [](const LibpodContainer& c) -> std::pair<std::string, std::string> {
    if (c.names[0] == "/slow") return {"starting", "not yet"};
    return {"running", ""};
  };
  struct Case {
    std::string name;
    std::vector<LibpodContainer> cs;
    std::string state;
    std::vector<std::string> details;
  };
  // "two exited" shows that a clean exit carries no detail and that, with nothing up, the stack is
  // stopped rather than partial.
  std::vector<Case> cases = {
      {"none", {}, "stopped", {}},
      {"two running", {ctr("web", "running"), ctr("db", "running")}, "running", {"", ""}},
      {"one starting", {ctr("web", "running"), ctr("slow", "running")}, "partial", {"", "not yet"}},
      {"two exited",
       {ctr("a", "exited", true, 0), ctr("b", "exited", true, 1)},
       "stopped",
       {"", "exited with code 1 -- see Logs"}},
      {"one of each",
       {ctr("a", "running"), ctr("b", "exited", true, 1, 3)},
       "partial",
       {"", "exited with code 1 after 3 restarts -- see Logs"}},
      {"singular restart",
       {ctr("b", "exited", true, 2, 1)},
       "stopped",
       {"exited with code 2 after 1 restart -- see Logs"}},
  };
  for (const auto& c : cases) {
    auto s = aggregateStatus(c.cs, judge);
    EXPECT_EQ(s.state, c.state) << c.name;
    ASSERT_TRUE(s.containers.has_value()) << c.name;
    ASSERT_EQ(s.containers->size(), c.details.size()) << c.name;
    for (std::size_t i = 0; i < c.details.size(); ++i) {
      EXPECT_EQ((*s.containers)[i].detail, c.details[i]) << c.name << " " << i;
    }
  }
}

// There is no health function here, so every container stays running and missing addresses only
// add a detail. The four containers cover one of two networks addressed, none, both, and two of
// three.
TEST(Aggregate, MissingAddressesGiveTheReasonButStayRunning) {
  StatusParts parts;
  parts.noAddressReason = [](const std::string& n) { return "no address on " + n; };
  std::map<std::string, std::map<std::string, std::string>> addrs = {
      {"one-id", {{"b", "10.0.0.2"}}},
      {"none-id", {}},
      {"both-id", {{"a", "1"}, {"b", "2"}}},
      {"two-id", {{"b", "1"}, {"c", "2"}}}};
  parts.addresses = [&](const LibpodContainer& c) { return addrs[c.id]; };
  std::vector<LibpodContainer> cs;
  for (std::string n : {"one", "none", "both", "two"}) {
    auto c = ctr(n, "running");
    c.networks =
        n == "two" ? std::vector<std::string>{"a", "b", "c"} : std::vector<std::string>{"a", "b"};
    cs.push_back(c);
  }
  auto s = aggregateStatus(cs, parts);
  EXPECT_EQ(s.state, "running");
  EXPECT_EQ((*s.containers)[0].detail, "no address on a (its other network is fine)");
  EXPECT_EQ((*s.containers)[1].detail, "no address on a");
  EXPECT_EQ((*s.containers)[2].detail, "");
  EXPECT_EQ((*s.containers)[3].detail, "no address on a (its other networks are fine)");
  EXPECT_EQ((*s.containers)[0].addresses.at("b"), "10.0.0.2");
}

// Each Backend talks to the FakePod socket, with the fake runner for host commands and quiet
// probes.
class StatusTest : public ::testing::Test {
 protected:
  Backend backend() {
    HostDeps d;
    d.runner = &runner_;
    d.probes = quietProbes();
    return Backend(pod_.socket(), d);
  }
  FakePod pod_;
  hostexec::FakeRunner runner_;
};

// The stack "MyApp" matches the project label "myapp", the other project is left out, and the port
// with host port 0 is dropped. db has no names, so its name is empty while its service comes from
// the label.
TEST_F(StatusTest, LowerCasedProjectNamesPortsAndServices) {
  auto web = stackContainer("myapp", "web", "w1");
  web["Names"] = {"/web"};
  web["Ports"] = {{{"host_port", 8080}, {"container_port", 80}, {"protocol", "tcp"}},
                  {{"host_port", 0}, {"container_port", 81}, {"protocol", "tcp"}}};
  auto db = stackContainer("myapp", "", "d1");
  db["Labels"] = {{"io.podman.compose.project", "myapp"}, {"com.docker.compose.service", "db"}};
  db["Names"] = json::array();
  pod_.setContainers({web, db, stackContainer("other", "web", "o1")});
  auto b = backend();
  stack::Stack st;
  st.name = "MyApp";
  auto s = b.Status(Context::Background(), st);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, "running");
  ASSERT_EQ(s->containers->size(), 2u);
  EXPECT_EQ((*s->containers)[0].name, "web");
  EXPECT_EQ((*s->containers)[0].service, "web");
  ASSERT_EQ((*s->containers)[0].ports.size(), 1u);
  EXPECT_EQ((*s->containers)[0].ports[0].hostPort, 8080);
  EXPECT_EQ((*s->containers)[1].name, "");
  EXPECT_EQ((*s->containers)[1].service, "db");
  auto reqs = pod_.requests();
  ASSERT_FALSE(reqs.empty());
  // Status reads one unfiltered listing of all containers and picks the project out itself, unlike
  // listStackContainers below.
  EXPECT_EQ(reqs[0], "GET containers/json?all=true");
  // The operations list one stack's containers through podman's own filter.
  auto listed = listStackContainers(b, Context::Background(), st.name);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_EQ(pod_.requests().back(),
            "GET containers/json?all=true&filters=%7B%22label%22%3A%5B%22io.podman.compose."
            "project%3Dmyapp%22%5D%7D");
}

// An empty pod is a stopped stack with an empty list, while a 500 or an undecodable body gives
// unknown with no list. listStackContainers reports the same failures as errors: first the decode
// error of the body still pinned, then the status.
TEST_F(StatusTest, EmptyIsStoppedAndFailuresAreUnknown) {
  auto b = backend();
  stack::Stack st;
  st.name = "app";
  auto s = b.Status(Context::Background(), st);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, "stopped");
  ASSERT_TRUE(s->containers.has_value());
  EXPECT_TRUE(s->containers->empty());
  for (auto [status, body] : std::vector<std::pair<int, std::string>>{{500, "[]"}, {200, "{"}}) {
    pod_.pin("containers/json", status, body);
    s = backend().Status(Context::Background(), st);  // a fresh backend lists afresh
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, "unknown");
    EXPECT_FALSE(s->containers.has_value());
  }
  auto err = listStackContainers(b, Context::Background(), "app");
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message().starts_with("decode libpod response: "))
      << err.error().message();
  pod_.pin("containers/json", 500, "[]");
  err = listStackContainers(b, Context::Background(), "app");
  EXPECT_EQ(err.error().message(),
            "libpod containers/json: unexpected status 500 Internal Server Error");
}

// Exited b holds nothing, and created c holds 53/udp but not its host port 0. a's port has no
// protocol and becomes 8080/tcp; configured d, later in the listing, claims that key too and so
// names it.
TEST_F(StatusTest, UsedPortsOfLiveContainers) {
  auto a = stackContainer("p", "a", "1", "running");
  a["Ports"] = {{{"host_port", 8080}, {"container_port", 80}}};
  auto b2 = stackContainer("p", "b", "2", "exited");
  b2["Ports"] = {{{"host_port", 9090}, {"container_port", 90}, {"protocol", "tcp"}}};
  auto c = stackContainer("p", "c", "3", "created");
  c["Ports"] = {{{"host_port", 53}, {"container_port", 53}, {"protocol", "udp"}},
                {{"host_port", 0}, {"container_port", 1}, {"protocol", "tcp"}}};
  auto d = stackContainer("q", "d", "4", "configured");
  d["Ports"] = {{{"host_port", 8080}, {"container_port", 80}, {"protocol", "tcp"}}};
  pod_.setContainers({a, b2, c, d});
  auto be = backend();
  auto used = be.UsedPorts(Context::Background());
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, (engine::PortMap{{"8080/tcp", "q_d_1"}, {"53/udp", "p_c_1"}}));
  // Unlike Status, UsedPorts fails on a bad status.
  pod_.pin("containers/json", 503);
  used = be.UsedPorts(Context::Background());
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().message(),
            "libpod containers/json: unexpected status 503 Service Unavailable");
}

}  // namespace
}  // namespace quorl::podman
