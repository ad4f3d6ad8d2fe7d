/*
 * Tests CheckFreePorts against fake holders whose host probes answer from a set: spec parsing and
 * repeats, the order containers, stacks and host listeners are consulted, how suggestions skip
 * asked and already suggested ports, the 200-port search window, the 64-port cap, and stopping
 * once the context ends. It also checks SockstatCommand on sample output and ProcListenerName on a
 * real loopback socket of this process.
 */
#include "install/free_ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/file.h"
#include "base/text.h"
#include "install/listeners.h"

namespace quorl::install {
namespace {

// Nothing listens on the host unless the test says so.
PortHolders holders(std::map<std::string, std::string> containers,
                    std::map<std::string, std::string> stacks = {},
                    std::set<int> listening = {}) {
  PortHolders h;
  h.containers = std::move(containers);
  h.stacks = std::move(stacks);
  // The set is captured by copy and the limit is ignored, so each probe answers at once from the
  // set.
  h.listens = [listening](int port, std::chrono::milliseconds) {
    return listening.contains(port);
  };
  h.listenerName = [](const ContextPtr&, int port) {
    return port == 3000 ? std::string("node") : std::string();
  };
  return h;
}

TEST(CheckFreePorts, AnswersOnlyHeldPortsOfWellFormedSpecs) {
  struct Case {
    const char* what;
    std::vector<std::string> specs;
    FreePorts want;
  };
  // 8080/tcp is held but only asked as 8080/sctp, which is rejected; 80/tcp sits in both maps so
  // the container must win.
  const PortHolders h = holders({{"80/tcp", "web_1"}, {"53/udp", "dns_1"}, {"8080/tcp", "x"}},
                                {{"9000/tcp", "media"}, {"80/tcp", "site"}}, {3000, 3100, 3101});
  // "80/" parses as 80/tcp and is dropped as a repeat, and "-1" fails the digit check. 3100's
  // search passes the listening 3101 and suggests 3102; UDP ports are never probed, so 53/udp gets
  // 54 and 3000/udp counts as free.
  const std::vector<Case> cases = {
      {"malformed specs are ignored",
       {"80", "abc", "70000", " 53/udp ", "8080/sctp", "0", "-1", "80/", "/tcp"},
       {{"80/tcp", {"container web_1", 81}}, {"53/udp", {"container dns_1", 54}}}},
      {"a stack's port, and a container wins over the stack",
       {"9000", "80/tcp"},
       {{"9000/tcp", {"media", 9001}}, {"80/tcp", {"container web_1", 81}}}},
      {"host programs, named or not; UDP is never probed",
       {"3000", "3100", "3000/udp"},
       {{"3000/tcp", {"node on this host", 3001}}, {"3100/tcp", {"a program on this host", 3102}}}},
      {"free ports have no entry", {"22", "3001/tcp"}, {}},
      {"an empty list", {""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CheckFreePorts(Context::Background(), c.specs, h), c.want);
  }
}

// 20000 skips the asked 20001 and 20002 and takes 20003, so 20001 gets 20004. 65535 has nothing
// above it, while 65534/udp may suggest 65535 because 65535/udp is a different key.
TEST(CheckFreePorts, SuggestionsNeverRepeatNorHitAskedPorts) {
  const PortHolders h =
      holders({{"20000/tcp", "a"}, {"20001/tcp", "b"}, {"65535/tcp", "last"}, {"65534/udp", "u"}});
  FreePorts got = CheckFreePorts(Context::Background(),
                                 {"20000", "20001", "20002", "65535", "65534/udp"}, h);
  FreePorts want = {{"20000/tcp", {"container a", 20003}},
                    {"20001/tcp", {"container b", 20004}},
                    {"65535/tcp", {"container last", 0}},
                    {"65534/udp", {"container u", 65535}}};
  EXPECT_EQ(got, want);
}

TEST(CheckFreePorts, GivesUpSearchingAfterTwoHundredPorts) {
  std::map<std::string, std::string> containers;
  // All of 1001..1199 are held and the search stops below 1000 + 200, so the free 1300 is never
  // reached.
  for (int p = 1000; p < 1300; ++p) containers[std::to_string(p) + "/tcp"] = "c";
  FreePorts got = CheckFreePorts(Context::Background(), {"1000"}, holders(containers));
  EXPECT_EQ(got.at("1000/tcp").free, 0);
}

TEST(CheckFreePorts, AtMostSixtyFourPortsAreChecked) {
  std::map<std::string, std::string> containers;
  std::vector<std::string> specs;
  for (int p = 40000; p < 40200; p += 2) {
    containers[std::to_string(p) + "/tcp"] = "c";
    specs.push_back(std::to_string(p));
  }
  EXPECT_EQ(CheckFreePorts(Context::Background(), specs, holders(containers)).size(),
            kMaxPortsPerCheck);
}

// The host drops what it is sent: every probe takes its whole limit. When
// the check's context ends, the answer holds what was found by then and no
// probe starts afterwards.
TEST(CheckFreePorts, StopsProbingWhenItsContextEnds) {
  std::map<std::string, std::string> containers;
  std::vector<std::string> specs;
  for (int p = 30000; p < 30100; p += 10) {
    containers[std::to_string(p) + "/tcp"] = "c";
    specs.push_back(std::to_string(p));
  }
  ContextPtr ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
  PortHolders h = holders(containers);
  std::vector<std::chrono::milliseconds> limits;
  // The third probe cancels but still answers false, so 30021 is free. 30030's container needs no
  // probe, but the first probe of its search finds the context done: it keeps free 0 and the loop
  // stops.
  h.listens = [&](int, std::chrono::milliseconds limit) {
    limits.push_back(limit);
    if (limits.size() == 3) ctx->Cancel();
    return false;
  };
  FreePorts got = CheckFreePorts(ctx, specs, h);
  FreePorts want = {{"30000/tcp", {"container c", 30001}},
                    {"30010/tcp", {"container c", 30011}},
                    {"30020/tcp", {"container c", 30021}},
                    {"30030/tcp", {"container c", 0}}};
  EXPECT_EQ(got, want);
  ASSERT_EQ(limits.size(), 3u);
  // Each limit is the 300 ms cap, since the 60 s deadline leaves more.
  for (auto l : limits) EXPECT_LE(l, std::chrono::milliseconds(300));
}

TEST(SockstatCommand, TakesTheFirstListenersProgram) {
  // Expected: the command column of the first row under the header; a header alone or a row too
  // short gives "".
  const std::pair<std::string, std::string> cases[] = {
      {"USER COMMAND PID FD PROTO LOCAL FOREIGN\nwww nginx 812 6 tcp4 *:80 *:*\n"
       "root sshd 700 3 tcp4 *:22 *:*\n",
       "nginx"},
      {"\n  USER COMMAND PID\n  root   dnsmasq  12\n\n", "dnsmasq"},
      {"USER COMMAND PID FD PROTO LOCAL FOREIGN\n", ""},
      {"USER COMMAND\nroot\n", ""},
      {"", ""},
  };
  for (const auto& [output, want] : cases) EXPECT_EQ(SockstatCommand(output), want) << output;
}

TEST(ProcListenerName, FindsThisProcessListeningOnLoopback) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Zeroed, so the port is 0 and bind picks a free loopback port that getsockname reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  // Bound but not yet listening: nobody listens there.
  EXPECT_EQ(ProcListenerName("/proc", port, Context::Background()), "");
  ASSERT_EQ(::listen(fd, 4), 0);
  std::string self(TrimSpace(ReadFile("/proc/self/comm").value()));
  EXPECT_EQ(ProcListenerName("/proc", port, Context::Background()), self);
  ::close(fd);
  // Closed, the port has no listener again.
  EXPECT_EQ(ProcListenerName("/proc", port, Context::Background()), "");
}

}  // namespace
}  // namespace quorl::install
