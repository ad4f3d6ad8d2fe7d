/*
 * Tests the JSON forms of the engine records by turning each into ordered_json and comparing the
 * compact text, so both the key order and which members appear are checked. The dump helper lets
 * each expectation be a single string. Empty records show which members are always written, full
 * records show the API key names, and the decode test covers request bodies, including unknown
 * keys, null and wrong types.
 */
#include "engine/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorl::engine {
namespace {

using nlohmann::ordered_json;

template <class T>
std::string dump(const T& v) {
  // Conversion goes through the ordered_json overload of to_json, so keys come out in the record's
  // field order. dump() with no indent gives compact text with no spaces.
  ordered_json j = v;
  return j.dump();
}

TEST(EngineJson, StackStatusWithoutContainersIsNullAndFreshHasNoStaleSince) {
  StackStatus s;
  s.state = "unknown";
  // With containers unset the key is still written, as null; an engaged but empty list gives [],
  // so a reader can tell "not read" from "none".
  EXPECT_EQ(dump(s), R"({"state":"unknown","containers":null})");
  s.containers.emplace();
  EXPECT_EQ(dump(s), R"({"state":"unknown","containers":[]})");
  // staleSince is written only once it is set, as a UTC timestamp with a Z suffix built from whole
  // seconds since the epoch.
  s.staleSince = Clock::SysTime(std::chrono::seconds(1796000000));
  EXPECT_EQ(dump(s), R"({"state":"unknown","containers":[],"staleSince":"2026-11-30T00:53:20Z"})");
}

TEST(EngineJson, ContainerStatusOmitsEmptyMembers) {
  ContainerStatus c;
  c.name = "web";
  c.state = "running";
  EXPECT_EQ(dump(c), R"({"name":"web","state":"running"})");
  c.id = "abc";
  c.service = "web";
  // The second port has an empty protocol, so the expected text drops its protocol key rather than
  // writing it as an empty string.
  c.ports = {{8080, 80, "tcp"}, {53, 53, ""}};
  c.exposed = {80};
  c.restarts = 2;
  c.exitCode = 1;
  c.detail = "d";
  c.addresses = {{"nat", "10.88.0.2"}};
  c.macs = {{"nat", "aa:bb"}};
  c.address = "10.88.0.2";
  // Key order follows the record's fields, not the order the test assigned them: id and service
  // come before state.
  EXPECT_EQ(dump(c),
            R"({"name":"web","id":"abc","service":"web","state":"running",)"
            R"("ports":[{"hostPort":8080,"containerPort":80,"protocol":"tcp"},)"
            R"({"hostPort":53,"containerPort":53}],"exposed":[80],"restarts":2,"exitCode":1,)"
            R"("detail":"d","addresses":{"nat":"10.88.0.2"},"macs":{"nat":"aa:bb"},)"
            R"("address":"10.88.0.2"})");
}

// Each record: the empty value's JSON (only the always-written members) and a
// full value's member count.
TEST(EngineJson, EmptyRecordsWriteOnlyTheirAlwaysMembers) {
  EXPECT_EQ(dump(Capabilities{}),
            R"({"remoteVolumes":false,"networkRemove":false,"updateServices":false,)"
            R"("updateDependents":false,"pinServices":false,"keepsAddresses":false})");
  EXPECT_EQ(dump(Network{}), R"({"name":"","driver":""})");
  EXPECT_EQ(dump(NetworkSpec{}), R"({"name":"","kind":"","subnet":""})");
  EXPECT_EQ(dump(NetworkKind{}), R"({"id":"","label":""})");
  EXPECT_EQ(dump(ParentSetup{}), R"({"id":"","label":"","snippet":""})");
  EXPECT_EQ(dump(ParentInterface{}), R"({"name":""})");
  EXPECT_EQ(dump(NetworkParent{}), R"({"name":""})");
  EXPECT_EQ(dump(Segment{}), R"({"subnet":""})");
  EXPECT_EQ(dump(Volume{}), R"({"name":"","driver":"","mountpoint":""})");
  EXPECT_EQ(dump(VolumeSpec{}), R"({"name":""})");
  // Every DiskRow member is an always member, so numbers appear as 0 and strings as "" even on an
  // empty row.
  EXPECT_EQ(dump(DiskRow{}),
            R"({"type":"","total":0,"active":0,"size":"","reclaimable":"","rawReclaimable":0})");
  // PruneCapabilities is written through the overload declared for PruneOptions, so its six flags
  // use the same keys.
  EXPECT_EQ(dump(PruneCapabilities{}),
            R"({"containers":false,"images":false,"allImages":false,"volumes":false,)"
            R"("networks":false,"build":false})");
  EXPECT_EQ(dump(PruneReport{}), R"({"reclaimed":"","output":""})");
  EXPECT_EQ(dump(Unmanaged{}), R"({"id":"","name":"","image":"","state":""})");
}

TEST(EngineJson, FullRecordsUseTheApiKeys) {
  // Aggregate initialisation follows field order: the third value is networkNote and the eighth is
  // restartPolicies, matching their places in the expected JSON.
  Capabilities c{true, true, "note", true, true, true, true, {"always"}, true, true};
  EXPECT_EQ(dump(c),
            R"({"remoteVolumes":true,"networkRemove":true,"networkNote":"note",)"
            R"("updateServices":true,"updateDependents":true,"pinServices":true,)"
            R"("keepsAddresses":true,"restartPolicies":["always"],"restartOnExit":true,)"
            R"("directorBundles":true})");
  Network n{"lan", "bridge", "10.0.0.0/24", "10.0.0.1", {"a"}, true, "s", true, "w", "p",
            {"podman"}, "fd00::/64", "fd00::1", "dhcp", true, "br0"};
  EXPECT_EQ(dump(n),
            R"({"name":"lan","driver":"bridge","subnet":"10.0.0.0/24","gateway":"10.0.0.1",)"
            R"("usedBy":["a"],"private":true,"ownedBy":"s","leftover":true,"wireWarning":"w",)"
            R"("problem":"p","engines":["podman"],"subnet6":"fd00::/64","gateway6":"fd00::1",)"
            R"("addressSource":"dhcp","static":true,"bridge":"br0"})");
  NetworkSpec s{"lan", "lan", "em0", "dhcp", "fd00::/64", "fd00::1", "podman",
                "10.0.0.0/24", "10.0.0.1", 1500, "10.0.0.10", "10.0.0.20", "d"};
  EXPECT_EQ(dump(s),
            R"({"name":"lan","kind":"lan","parent":"em0","addressSource":"dhcp",)"
            R"("subnet6":"fd00::/64","gateway6":"fd00::1","for":"podman","subnet":"10.0.0.0/24",)"
            R"("gateway":"10.0.0.1","mtu":1500,"rangeStart":"10.0.0.10","rangeEnd":"10.0.0.20",)"
            R"("description":"d"})");
  NetworkKind k;
  k.id = "lan";
  k.label = "LAN";
  // This ParentSetup's fourth, sixth and seventh strings are empty, and the expected JSON omits
  // those members; only inputs follows snippet.
  k.parentSetups = {{"vlan", "VLAN", "x", "", {"vlan"}, "", ""}};
  // The empty second field is left out, while uplink true is written.
  k.parentInterfaces = {{"em0", "", true}};
  k.supportsDhcp = true;
  k.supportsMtu = true;
  EXPECT_EQ(dump(k),
            R"({"id":"lan","label":"LAN","parentSetups":[{"id":"vlan","label":"VLAN",)"
            R"("snippet":"x","inputs":["vlan"]}],"parentInterfaces":[{"name":"em0",)"
            R"("uplink":true}],"supportsDhcp":true,"supportsMtu":true})");
  Volume v{"data", "local", "smb", true, "/m", {{"o", "1"}}, "2026-01-01T00:00:00Z"};
  EXPECT_EQ(dump(v),
            R"({"name":"data","driver":"local","kind":"smb","anonymous":true,)"
            R"("mountpoint":"/m","options":{"o":"1"},"createdAt":"2026-01-01T00:00:00Z"})");
}

TEST(EngineJson, UnmanagedNeverShowsRunArgsSpecOrRefusal) {
  Unmanaged u;
  u.id = "1";
  u.name = "n";
  u.image = "i";
  u.state = "running";
  u.project = "p";
  u.composeFiles = {"c.yaml"};
  u.workDir = "/w";
  u.services = {"web"};
  u.unit = "u";
  // runArgs, spec and unadoptable are all filled here, so the expectation proves they stay out of
  // the JSON even when set.
  u.runArgs = {"podman", "run", "secret"};
  u.spec = AdoptSpec{"web", "compose", "env", "", "", "", {"n"}};
  u.unadoptable = "no";
  EXPECT_EQ(dump(u),
            R"({"id":"1","name":"n","image":"i","state":"running","project":"p",)"
            R"("composeFiles":["c.yaml"],"workDir":"/w","services":["web"],"unit":"u"})");
}

TEST(EngineJson, PlainJsonWorksToo) {
  // Plain nlohmann::json keeps object keys sorted, so gateway comes before subnet even though
  // subnet is the first field.
  nlohmann::json j = Segment{"10.0.0.0/24", "10.0.0.1"};
  EXPECT_EQ(j.dump(), R"({"gateway":"10.0.0.1","subnet":"10.0.0.0/24"})");
}

TEST(EngineJson, RequestBodiesDecode) {
  // The unknown key "extra" is ignored rather than rejected.
  auto v = nlohmann::json::parse(
               R"({"name":"share","kind":"smb","server":"nas","readOnly":true,)"
               R"("options":{"vers":"3"},"extra":1})")
               .get<VolumeSpec>();
  EXPECT_EQ(v.name, "share");
  EXPECT_EQ(v.kind, "smb");
  EXPECT_EQ(v.server, "nas");
  EXPECT_TRUE(v.readOnly);
  EXPECT_EQ(v.options.at("vers"), "3");
  // A null gateway decodes without error, and the key "for" lands in the forEngine member.
  auto n = nlohmann::json::parse(R"({"name":"lan","for":"podman","mtu":9000,"gateway":null})")
               .get<NetworkSpec>();
  EXPECT_EQ(n.forEngine, "podman");
  EXPECT_EQ(n.mtu, 9000);
  auto p = nlohmann::json::parse(R"({"images":true,"build":true})").get<PruneOptions>();
  // Members absent from the body keep their default false; only images and build are set.
  EXPECT_EQ(p, (PruneOptions{false, true, false, false, false, true}));
  // A string where mtu needs a number throws, and the next check shows a top-level array in place
  // of an object throws too.
  EXPECT_THROW(nlohmann::json::parse(R"({"mtu":"big"})").get<NetworkSpec>(),
               nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json::parse(R"([1])").get<VolumeSpec>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace quorl::engine
