/*
 * Tests the host network readers against a throwaway directory tree. Each fixture test gets fresh
 * configuration, lease and result folders under a mkdtemp root, with a FakeClock injected so lease
 * ages can be set. Helpers write configuration lists and lease files, and lease backdates a file's
 * modification time against the fake clock. Table tests cover InSubnet and MatchAddresses without
 * files. The jail test answers jls and ifconfig through a FakeRunner. A mutation test feeds
 * randomly edited seeds to CheckHostnetInput, which aborts on any broken reader contract.
 */
#include "hostnet/hostnet.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"

namespace quorl::hostnet {
namespace {

namespace fs = std::filesystem;

// Each test gets its own Host pointed at a private temporary tree, so tests never touch the real
// host locations or each other's files.
class HostnetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing X's in place, so the template has to be a writable array
    // rather than a string literal.
    char tmpl[] = "/tmp/hostnet-XXXXXX";
    root_ = mkdtemp(tmpl);
    host_.configDir = root_ + "/net.d";
    host_.leaseDir = root_ + "/networks";
    host_.resultDir = root_ + "/results";
    // Pointing host_ at clock_ lets ReleaseOrphans measure lease age on fake time, which the tests
    // then move forward with Advance.
    host_.clock = &clock_;
    // Only the three top folders are made here; per-network lease folders come into being when
    // write creates a file's parent folders.
    for (auto d : {host_.configDir, host_.leaseDir, host_.resultDir}) ASSERT_TRUE(MakeDirs(d));
  }
  // Removes the whole tree, including every lease and result file a test wrote.
  void TearDown() override { fs::remove_all(root_); }

  // Creates missing parent folders first, so a lease for a network that has no folder yet can
  // still be written.
  void write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(MakeDirs(fs::path(path).parent_path().string()));
    ASSERT_TRUE(WriteFileAtomic(path, text));
  }
  void conflist(const std::string& name, const std::string& text) {
    write(host_.configDir + "/" + name, text);
  }
  // Writes leaseDir/net/addr and returns its path. Both file times are set to the fake now minus
  // age, in whole seconds, so an age of 600 makes the lease ten minutes old as ReleaseOrphans sees
  // it.
  std::string lease(const std::string& net, const std::string& addr, const std::string& text,
                    std::chrono::seconds age = std::chrono::seconds(0)) {
    std::string path = host_.leaseDir + "/" + net + "/" + addr;
    write(path, text);
    auto when = std::chrono::system_clock::to_time_t(clock_.Now() - age);
    // utimes takes the access time first and the modification time second; ReleaseOrphans reads
    // only the modification time.
    struct timeval tv[2] = {{when, 0}, {when, 0}};
    utimes(path.c_str(), tv);
    return path;
  }

  std::string root_;
  // Starts at the real time, so the file times derived from it are ordinary present-day values.
  FakeClock clock_{std::chrono::system_clock::now()};
  Host host_;
};

// Uses a plain Host rather than the fixture's one, to show the built-in folders and that Path
// appends ".conflist" to the name.
TEST_F(HostnetTest, DefaultsAreTheHostLocations) {
  Host h;
  EXPECT_EQ(h.configDir, "/usr/local/etc/cni/net.d");
  EXPECT_EQ(h.leaseDir, "/var/run/cni/networks");
  EXPECT_EQ(h.resultDir, "/var/lib/cni/results");
  EXPECT_EQ(h.Path("lan"), "/usr/local/etc/cni/net.d/lan.conflist");
}

TEST_F(HostnetTest, ParsesConfigurationLists) {
  conflist("lan.conflist", R"({"name":"other","plugins":[
      {"type":"epair","master":"br0","bridge":"cni0","mtu":9000,
       "ipam":{"type":"host-local","ranges":[
         [{"subnet":"fd00::/64","gateway":"fd00::1"}],
         [{"gateway":"x"},{"subnet":"10.9.0.0/24"}],
         [],
         [{"subnet":"10.1.0.0/24","gateway":"10.1.0.1","rangeStart":"10.1.0.100","rangeEnd":"10.1.0.200"}],
         [{"subnet":"10.2.0.0/24"}]]}},
      {"type":"firewall","bridge":"zzz"}],
      "x-quorl":{"for":"podman","subnet":"192.168.9.0/24"}})");
  auto n = host_.Get("lan");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->name, "lan");
  EXPECT_EQ(n->type, "epair");
  EXPECT_EQ(n->bridge, "br0");
  EXPECT_EQ(n->mtu, 9000);
  EXPECT_EQ(n->subnet6, "fd00::/64");
  EXPECT_EQ(n->gateway6, "fd00::1");
  EXPECT_EQ(n->subnet, "10.1.0.0/24");
  EXPECT_EQ(n->gateway, "10.1.0.1");
  EXPECT_EQ(n->rangeStart, "10.1.0.100");
  EXPECT_EQ(n->rangeEnd, "10.1.0.200");
  EXPECT_EQ(n->forEngine, "podman");
  EXPECT_FALSE(n->dhcp);
  EXPECT_FALSE(n->isStatic);
  EXPECT_EQ(host_.DefinedSubnet("lan"), "10.1.0.0/24");
}

TEST_F(HostnetTest, DhcpNetworkReportsTheRecordedSegment) {
  // There are no ranges, so subnet, gateway and subnet6 come from x-quorl. rangeStart stays empty
  // because only a ranges entry sets it.
  conflist("dhcp.conflist", R"({"plugins":[{"type":"epair","bridge":"cni0","ipam":{"type":"dhcp"}}],
      "x-quorl":{"subnet":"192.168.1.0/24","gateway":"192.168.1.1","subnet6":"fd01::/64"}})");
  // An ipam type of "static" is what sets isStatic.
  conflist("st.conflist", R"({"plugins":[{"type":"bridge","ipam":{"type":"static"}}]})");
  auto n = host_.Get("dhcp");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->dhcp);
  EXPECT_EQ(n->bridge, "cni0");
  EXPECT_EQ(n->subnet, "192.168.1.0/24");
  EXPECT_EQ(n->gateway, "192.168.1.1");
  EXPECT_EQ(n->subnet6, "fd01::/64");
  EXPECT_EQ(n->rangeStart, "");
  EXPECT_TRUE(host_.Get("st")->isStatic);
}

// Each of these fails for a different reason: empty plugins, no plugins, bad JSON, and an mtu
// string whose conversion throws. Then a missing file, and names rejected by ValidName: leading
// dot, slash, leading dash, 64 characters against a limit of 63, and empty.
TEST_F(HostnetTest, NotNetworks) {
  conflist("empty.conflist", R"({"plugins":[]})");
  conflist("none.conflist", R"({"name":"none"})");
  conflist("bad.conflist", "{not json");
  conflist("wrongtype.conflist", R"({"plugins":[{"type":"bridge","mtu":"big"}]})");
  // The JSON parser treats \r as whitespace, so a CRLF file is still a valid list.
  conflist("crlf.conflist", "{\r\n\"plugins\": [{\"type\": \"bridge\"}]\r\n}\r\n");
  for (const std::string& name :
       std::vector<std::string>{"empty", "none", "bad", "wrongtype", "missing", ".hidden",
                                "/etc/passwd", "-x", std::string(64, 'a'), ""}) {
    EXPECT_FALSE(host_.Get(name)) << name;
  }
  EXPECT_TRUE(host_.Get("crlf"));
}

TEST_F(HostnetTest, ListKeepsValidNetworksSortedByName) {
  std::string net = R"({"plugins":[{"type":"bridge"}]})";
  conflist("web.conflist", net);
  conflist("app.conflist", net);
  conflist("web.conflist.bak", net);
  conflist(".conflist", net);
  conflist("-dash.conflist", net);
  conflist("empty.conflist", R"({"plugins":[]})");
  ASSERT_TRUE(MakeDirs(host_.configDir + "/dir.conflist"));
  std::vector<std::string> names;
  for (const auto& n : host_.List()) names.push_back(n.name);
  EXPECT_EQ(names, (std::vector<std::string>{"app", "web"}));
  // With the configuration folder gone, List returns an empty result rather than failing.
  fs::remove_all(host_.configDir);
  EXPECT_TRUE(host_.List().empty());
}

TEST_F(HostnetTest, AddressOfReadsOnlyLeaseFiles) {
  // The holder is "abc123" because the \r before the newline is trimmed off the first line.
  lease("nat", "10.88.0.5", "abc123\r\neth0\n");
  lease("nat", "10.88.0.6", "other\n");
  // Bookkeeping files whose names are no addresses are never read: these two
  // sort first and name the same holder.
  lease("nat", "0-reserved", "abc123\n");
  lease("nat", "10.88.0.5.lock", "abc123\n");
  // The bookkeeping names fail ParseIP, so even though they name abc123, the lookup only reaches
  // 10.88.0.5.
  EXPECT_EQ(host_.AddressOf("nat", "abc123"), "10.88.0.5");
  EXPECT_EQ(host_.AddressOf("nat", "other"), "10.88.0.6");
  EXPECT_EQ(host_.AddressOf("nat", "nobody"), "");
  // An empty id returns "" before any file is read, so a lease with an empty holder can never
  // match.
  EXPECT_EQ(host_.AddressOf("nat", ""), "");
  // "../nat" fails ValidName, so the lookup never leaves leaseDir.
  EXPECT_EQ(host_.AddressOf("../nat", "abc123"), "");
}

TEST_F(HostnetTest, ResultCache) {
  // Result files are named network-id-suffix. The pattern "nat-abc-*" matches nat-abc-eth0 but not
  // nat-abcd-eth0, because a dash must follow "abc".
  write(host_.resultDir + "/nat-abc-eth0",
        R"({"ifName":"eth0","result":{"ips":[{"address":"fd00::5/64"},{"address":"10.88.0.5/16"}],
            "interfaces":[{"name":"cni0","mac":"11:11"},{"name":"eth0","mac":""},
                          {"name":"eth0","mac":"22:22"}]}})");
  write(host_.resultDir + "/nat-abcd-eth0", R"({"result":{"ips":[{"address":"10.88.0.9/16"}]}})");
  write(host_.resultDir + "/nat-mapped-eth0",
        R"({"result":{"ips":[{"address":"::ffff:10.88.0.7"}]}})");
  // fd00::5/64 is skipped as IPv6, and the first IPv4 address is returned with its "/16" cut off.
  EXPECT_EQ(host_.ResultAddressOf("nat", "abc"), "10.88.0.5");
  // Only interfaces named like ifName with a non-empty mac count: cni0 has the wrong name and the
  // first eth0 has an empty mac, which leaves 22:22.
  EXPECT_EQ(host_.MACOf("nat", "abc"), "22:22");
  // A mapped address parses as IPv4 and is returned in the form it was written, not in canonical
  // form.
  EXPECT_EQ(host_.ResultAddressOf("nat", "mapped"), "::ffff:10.88.0.7");
  EXPECT_EQ(host_.ResultAddressOf("nat", "none"), "");
  EXPECT_EQ(host_.ResultAddressOf("nat", ""), "");
  // "[bad" makes the glob pattern malformed, so no result file is considered.
  EXPECT_EQ(host_.ResultAddressOf("nat", "[bad"), "");
  // This file has no ifName and no interfaces, so no MAC can be found.
  EXPECT_EQ(host_.MACOf("nat", "abcd"), "");
}

// A lease is released only when its holder is non-empty and inUse reports it gone.
TEST_F(HostnetTest, ReleaseAddress) {
  lease("nat", "10.88.0.5", "live\n");
  lease("nat", "10.88.0.6", "gone\n");
  lease("nat", "10.88.0.7", "  \n");
  auto inUse = [](const std::string& id) { return id == "live"; };
  EXPECT_FALSE(host_.ReleaseAddress("nat", "10.88.0.5", inUse));
  EXPECT_TRUE(host_.ReleaseAddress("nat", "10.88.0.6", inUse));
  // A successful release unlinks the lease file itself.
  EXPECT_FALSE(PathExists(host_.leaseDir + "/nat/10.88.0.6"));
  EXPECT_FALSE(host_.ReleaseAddress("nat", "10.88.0.7", inUse));  // no holder: kept
  // The file was unlinked above, so reading it fails and nothing is released.
  EXPECT_FALSE(host_.ReleaseAddress("nat", "10.88.0.6", inUse));  // already gone
  // "../x" is not an IP address, so no path outside the network folder is built.
  EXPECT_FALSE(host_.ReleaseAddress("nat", "../x", inUse));
  EXPECT_FALSE(host_.ReleaseAddress("/nat", "10.88.0.5", inUse));
}

// A lease survives if it is younger than minAge, has an empty holder, or its holder is live. Names
// that are not addresses, such as last_reserved_ip.0, are never touched.
TEST_F(HostnetTest, ReleaseOrphansKeepsYoungEmptyAndLiveLeases) {
  using std::chrono::seconds;
  lease("nat", "10.88.0.2", "gone1\n", seconds(0));     // young: kept
  lease("nat", "10.88.0.3", "", seconds(600));          // empty: kept
  lease("nat", "10.88.0.4", "live\n", seconds(600));    // holder alive: kept
  lease("nat", "10.88.0.5", "gone2\r\n", seconds(600)); // released
  lease("nat", "last_reserved_ip.0", "10.88.0.5", seconds(600));
  auto inUse = [](const std::string& id) { return id == "live"; };
  EXPECT_EQ(host_.ReleaseOrphans("nat", inUse, seconds(120)),
            (std::vector<std::string>{"10.88.0.5"}));
  EXPECT_TRUE(PathExists(host_.leaseDir + "/nat/10.88.0.2"));
  EXPECT_TRUE(PathExists(host_.leaseDir + "/nat/last_reserved_ip.0"));
  // The young lease ages on the injected clock.
  clock_.Advance(seconds(121));
  EXPECT_EQ(host_.ReleaseOrphans("nat", inUse, seconds(120)),
            (std::vector<std::string>{"10.88.0.2"}));
  // A network with no lease folder lists no entries and releases nothing.
  EXPECT_TRUE(host_.ReleaseOrphans("missing", inUse, seconds(0)).empty());
}

// The predicate here is true when the holder still exists. "done" has a result file, so its add
// succeeded, and "dead" fails the test. That leaves only "failed".
TEST_F(HostnetTest, ReleaseFailedAddsOnlyWithoutResult) {
  lease("nat", "10.88.0.2", "done\n");
  lease("nat", "10.88.0.3", "failed\n");
  lease("nat", "10.88.0.4", "dead\n");
  write(host_.resultDir + "/nat-done-eth0", "{}");
  auto holder = [](const std::string& id) { return id != "dead"; };
  EXPECT_EQ(host_.ReleaseFailedAdds("nat", holder), (std::vector<std::string>{"10.88.0.3"}));
  EXPECT_TRUE(PathExists(host_.leaseDir + "/nat/10.88.0.2"));
  EXPECT_TRUE(PathExists(host_.leaseDir + "/nat/10.88.0.4"));
}

// The wording depends on the definition: DHCP networks name the bridge taken from master (br1),
// other defined networks blame the attach, and undefined ones say so.
TEST_F(HostnetTest, NoAddressReason) {
  conflist("lan.conflist", R"({"plugins":[{"type":"epair","master":"br1","ipam":{"type":"dhcp"}}]})");
  conflist("nat.conflist", R"({"plugins":[{"type":"bridge","ipam":{"type":"host-local"}}]})");
  EXPECT_EQ(host_.NoAddressReason("lan"),
            "no address: lan takes addresses from a DHCP server and none answered on br1");
  EXPECT_EQ(host_.NoAddressReason("nat"),
            "no address: nat should have assigned one, so attaching it failed");
  EXPECT_EQ(host_.NoAddressReason("gone"),
            "no address: gone is attached but not defined on this host");
}

TEST(InSubnet, Table) {
  struct Case {
    const char* addr;
    const char* cidr;
    bool want;
  } cases[] = {
      {"10.88.0.7", "10.88.0.0/16", true},    {"10.89.0.7", "10.88.0.0/16", false},
      {"10.88.0.7", "0.0.0.0/0", true},       {"192.168.1.50", "192.168.1.0/24", true},
      {"fd00::5", "fd00::/64", true},         {"10.88.0.7", "fd00::/64", false},
      {"fd00::5", "10.0.0.0/8", false},       {"::ffff:10.1.2.3", "10.0.0.0/8", true},
      {"bad", "10.0.0.0/8", false},           {"10.0.0.1", "10.0.0.0", false},
      {"10.0.0.1", "10.0.0.0/33", false},     {"10.0.0.1", "", false},
      {"10.1.2.3", "10.1.2.3/32", true},      {"10.1.2.4", "10.1.2.3/31", false},
  };
  for (const auto& c : cases) EXPECT_EQ(InSubnet(c.addr, c.cidr), c.want) << c.addr << " " << c.cidr;
}

TEST(MatchAddresses, Table) {
  // Gives the CIDR of nat and nat2, and "" for any other network such as lan.
  auto subnets = [](const std::string& n) -> std::string {
    if (n == "nat") return "10.88.0.0/16";
    if (n == "nat2") return "10.89.0.0/16";
    return "";
  };
  struct Case {
    std::vector<std::string> addrs;
    std::vector<std::string> nets;
    std::map<std::string, std::string> known;
    std::map<std::string, std::string> want;
  } cases[] = {
      {{"192.168.1.50", "10.88.0.7"}, {"lan", "nat"}, {},
       {{"lan", "192.168.1.50"}, {"nat", "10.88.0.7"}}},
      {{"192.168.1.50", "10.88.0.7"}, {"lan", "nat"}, {{"lan", "10.88.0.7"}},
       {{"lan", "10.88.0.7"}, {"nat", "192.168.1.50"}}},
      // The second pass never gives a network an address another one claims.
      {{"10.89.0.3"}, {"lan", "nat2"}, {{"nat2", "10.89.0.9"}},
       {{"nat2", "10.89.0.9"}}},
      // Left-over addresses stay unassigned.
      {{"10.88.0.7", "10.88.0.8", "1.2.3.4"}, {"nat"}, {}, {{"nat", "10.88.0.7"}}},
      {{}, {"nat"}, {}, {}},
  };
  for (auto& c : cases) {
    // MatchAddresses fills known in place, so each case works on a copy of its starting map.
    auto known = c.known;
    MatchAddresses(c.addrs, c.nets, known, subnets);
    EXPECT_EQ(known, c.want);
  }
}

}  // namespace
}  // namespace quorl::hostnet

#include "hostexec/fake_runner.h"

namespace quorl::hostnet {
namespace {

// jls answers " 7\n", which is trimmed to "7" for ifconfig -j. Loopback, inet6 lines, a bare
// "inet" and "inet bogus" are all dropped, and the remaining addresses keep ifconfig's order.
TEST(JailAddresses, NonLoopbackIPv4InOutputOrder) {
  hostexec::FakeRunner r;
  r.ExpectAlways({"jls", "-j", "web", "jid"}, hostexec::FakeRunner::Ok(" 7\n"));
  r.ExpectAlways({"ifconfig", "-j", "7"},
                 hostexec::FakeRunner::Ok("lo0: flags=8049<UP,LOOPBACK>\n"
                                          "\tinet 127.0.0.1 netmask 0xff000000\n"
                                          "\tinet6 ::1 prefixlen 128\n"
                                          "epair0b: flags=8843<UP>\n"
                                          "\tinet 10.88.0.5 netmask 0xffff0000\n"
                                          "\tinet6 fe80::1%epair0b prefixlen 64\n"
                                          "\tinet\n"
                                          "\tinet bogus\n"
                                          "\tinet 192.168.1.50 netmask 0xffffff00\n"));
  r.ExpectAlways({"jls", "-j", "gone", "jid"},
                 hostexec::FakeRunner::Exit(1, "jls: jail \"gone\" not found\n"));
  // A plain Host, with runner pointed at the fake so no real command runs.
  Host h;
  h.runner = &r;
  auto ctx = Context::Background();
  EXPECT_EQ(h.JailAddresses(ctx, "web"), (std::vector<std::string>{"10.88.0.5", "192.168.1.50"}));
  EXPECT_EQ(h.JailAddress(ctx, "web"), "10.88.0.5");
  EXPECT_TRUE(h.JailAddresses(ctx, "gone").empty());
  EXPECT_EQ(h.JailAddress(ctx, "gone"), "");
}

}  // namespace
}  // namespace quorl::hostnet

#include <random>

namespace quorl::hostnet {
// Defined in hostnet_fuzz.cpp and declared here so this test can call it.
void CheckHostnetInput(std::string_view input);
namespace {

// Mutated configuration lists and address lists never break the readers.
TEST(HostnetFuzz, MutatedInputs) {
  // One seed is a configuration list and the other a newline-separated address and CIDR list,
  // matching the two halves that CheckHostnetInput checks.
  const std::vector<std::string> seeds = {
      R"({"plugins":[{"type":"epair","master":"br0","mtu":1500,"ipam":{"type":"dhcp","ranges":)"
      R"([[{"subnet":"10.1.0.0/24","gateway":"10.1.0.1"}],[{"subnet":"fd00::/64"}]]}}],)"
      R"("x-quorl":{"for":"podman","subnet":"192.168.1.0/24"}})",
      "10.88.0.7\n10.88.0.0/16\n192.168.1.50\n::ffff:10.1.2.3\nfd00::5\n0.0.0.0/0\n",
  };
  // The fixed seed makes every run try the same mutants.
  std::mt19937 rng(12345);
  for (const auto& seed : seeds) {
    CheckHostnetInput(seed);
    for (int i = 0; i < 2000; ++i) {
      std::string s = seed;
      // Each mutant gets one to four edits, and the loop stops early if the string becomes empty.
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !s.empty(); ++e) {
        std::size_t at = rng() % s.size();
        // Each edit does one of three things: overwrite a byte with any value, erase one to eight
        // bytes (cut short at the end of the string), or insert one of 11 JSON and address
        // punctuation characters.
        switch (rng() % 3) {
          case 0: s[at] = static_cast<char>(rng() % 256); break;
          case 1: s.erase(at, 1 + rng() % 8); break;
          default: s.insert(at, 1, "{}[],:\"/.\n0"[rng() % 11]); break;
        }
      }
      // A broken contract aborts the whole process, so a failure shows up as a crash, not as a
      // test assertion.
      CheckHostnetInput(s);
    }
  }
}

}  // namespace
}  // namespace quorl::hostnet
