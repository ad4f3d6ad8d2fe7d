// GET /api/ports/free against a fake engine's containers, stacks in the
// store and real listeners on the loopback address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/text.h"
#include "daemon/fake_backend.h"
#include "daemon/server.h"
#include "daemon/test_support.h"
#include "http/mux.h"
#include "http/testing.h"

namespace quorl::daemon {
namespace {

using testing::PortsBackend;
using testing::TestServer;

// A socket listening on a free loopback port, closed at the end.
struct Listener {
  // The sockaddr_in is value-initialised, so sin_port is 0 and the kernel picks a free loopback
  // port at bind. The test therefore never collides with a fixed port already in use on the
  // machine.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The chosen port is only known after bind, so getsockname reads it back into the same address
    // struct.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // listen with a backlog of 4 turns the bound socket into an active listener. It then counts as
    // a host listener rather than just a reserved port.
    EXPECT_EQ(::listen(fd, 4), 0);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// Saves both the stack and its state record. otherStacks, when asked for running stacks only,
// keeps a stack only when its state's desired_state is "running", so the desired value decides
// whether the stack counts as a holder.
void saveStack(TestServer& ts, const std::string& name, const std::string& compose,
               const std::string& desired) {
  stack::Stack st;
  st.name = name;
  st.compose = compose;
  ASSERT_TRUE(ts.manager->Save(st));
  stack::State state;
  state.desired_state = desired;
  ASSERT_TRUE(ts.manager->SaveState(name, state));
}

// Goes through the server's real route table, so pattern matching, the handler and JSON writing
// are exercised together. Every answer must be 200 and end with the "}\n" that writeJSON's
// trailing newline gives.
nlohmann::json freePorts(Server& s, const std::string& method, const std::string& ports) {
  http::Mux api;
  s.routes(api);
  auto r = http::MakeRequest(method, "/api/ports/free" + ports);
  http::ResponseRecorder w;
  api.Serve(w, r);
  EXPECT_EQ(w.code(), 200) << w.body();
  EXPECT_TRUE(w.body().ends_with("}\n")) << w.body();
  return nlohmann::json::parse(w.body());
}

TEST(FreePortsRoute, NamesEachHolderAndSuggestsDistinctFreePorts) {
  Listener host;
  auto backend = std::make_shared<PortsBackend>(
      engine::PortMap{{"80/tcp", "proxy_web_1"}, {"53/udp", "dns"}, {"9000/tcp", "media_app_1"},
                      {"20000/tcp", "a"}, {"20001/tcp", "b"}, {"65535/tcp", "last"}});
  // The PortMap entries become container holders, which the answers name "container <name>".
  TestServer ts({testing::fakeDescriptor("podman", true, backend)});
  saveStack(ts, "media", "services:\n  app:\n    image: x\n    ports: [\"9000:80\", \"8200:80\"]\n",
            "running");
  saveStack(ts, "idle", "services:\n  app:\n    image: x\n    ports: [\"8300:80\"]\n", "stopped");
  // The host listener is reported under this process's name, read from /proc/self/comm, because
  // the test's own socket holds that port.
  const std::string self(TrimSpace(ReadFile("/proc/self/comm").value()));

  // Valid specs are mixed with ones that must be dropped: "abc" is no number, 70000 is above the
  // port range, and sctp is not accepted. A bare number is keyed as "<n>/tcp".
  nlohmann::json got = freePorts(
      *ts.server, "GET",
      "?ports=80,abc,70000,53/udp,8080/sctp,9000,8200,8300,20000,20001," +
          std::to_string(host.port) + ",65535");
  EXPECT_EQ(got["80/tcp"]["heldBy"], "container proxy_web_1");
  EXPECT_EQ(got["53/udp"]["heldBy"], "container dns");
  // 54 is the first port after 53 that nothing holds.
  EXPECT_EQ(got["53/udp"]["free"], 54);
  // A container wins over the stack that publishes the port too.
  EXPECT_EQ(got["9000/tcp"]["heldBy"], "container media_app_1");
  EXPECT_EQ(got["8200/tcp"]["heldBy"], "media");
  // A stack stopped by choice holds nothing.
  EXPECT_FALSE(got.contains("8300/tcp"));
  // 20000 and 20001 are both held, so each suggestion must lie past 20001, and the two must differ
  // from each other.
  EXPECT_NE(got["20000/tcp"]["free"], got["20001/tcp"]["free"]);
  EXPECT_GT(got["20000/tcp"]["free"].get<int>(), 20001);
  EXPECT_EQ(got[std::to_string(host.port) + "/tcp"]["heldBy"], self + " on this host");
  // There is no port above 65535 to suggest, so free is 0 and handleFreePorts leaves the key out.
  EXPECT_EQ(got["65535/tcp"], (nlohmann::json{{"heldBy", "container last"}}));
  for (const char* ignored : {"abc", "70000/tcp", "8080/sctp"}) EXPECT_FALSE(got.contains(ignored));

  // Any method; no ports, no entries.
  EXPECT_EQ(freePorts(*ts.server, "POST", "?ports=80"),
            (nlohmann::json{{"80/tcp", got["80/tcp"]}}));
  // A missing or empty ports parameter skips the check entirely and answers an empty object.
  EXPECT_EQ(freePorts(*ts.server, "GET", ""), nlohmann::json::object());
  EXPECT_EQ(freePorts(*ts.server, "GET", "?ports="), nlohmann::json::object());
}

}  // namespace
}  // namespace quorl::daemon
