// POST /api/apps/install through the route table, on a scripted engine: what
// a refused install leaves behind, and which scheme the request is believed
// to have come with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "auth/gate.h"
#include "base/file.h"
#include "base/io.h"
#include "daemon/fake_backend.h"
#include "daemon/server.h"
#include "daemon/test_support.h"
#include "daemon/test_writer.h"
#include "http/mux.h"
#include "http/request.h"
#include "http/testing.h"
#include "ops/address_plan.h"
#include "ops/stack_locks.h"
#include "stack/names.h"

namespace quorl::daemon {
namespace {

using testing::RecordingWriter;
using testing::ScriptedBackend;
using testing::TestServer;

constexpr char kManifest[] = R"(services:
  web:
    image: busybox
    networks:
      lan0:
        ipv4_address: 10.0.0.7
    environment:
      - URL=${URL}
networks:
  lan0: {external: true}
x-quorl:
  variables:
    - {name: URL, type: string}
  provides:
    names:
      client_url: "${URL}"
)";

// A unique display name per test run (operation locks and output buffers
// are the process's); the stack name is its slug.
std::string uniqueName(const std::string& what) {
  return what + " " + std::to_string(::getpid());
}
std::string slugOf(const std::string& display) { return stack::Slug(display, ""); }

class StartFails : public ops::AddressPlan {
 public:
  std::vector<std::string> Preflight(const ContextPtr&, const stack::Stack&) override {
    return {"port 80/tcp is taken", "bind mount /x: cannot create: no"};
  }
};

struct InstallServer {
  InstallServer() : ts({testing::fakeDescriptor("podman", true, engine)}) {
    ts.server->routes(api);
  }
  // Posts the install; headers as given.
  RecordingWriter install(const std::string& display, const std::string& remote = "127.0.0.1:5",
                          const std::string& proto = "") {
    nlohmann::json body = {{"name", display}, {"app_id", "demo"}, {"manifest", kManifest}};
    http::Request r("POST", "/api/apps/install");
    std::string text = body.dump();
    r.SetBody(std::make_unique<StringReader>(text), static_cast<std::int64_t>(text.size()));
    r.SetRemoteAddr(remote, false);
    r.SetHost("box:3567");
    if (!proto.empty()) r.headers().Set("X-Forwarded-Proto", proto);
    RecordingWriter w;
    api.Serve(w, r);
    return w;
  }
  std::string desired(const std::string& name) {
    auto st = ts.manager->LoadState(name);
    return st && *st ? (*st)->desired_state : "(none)";
  }
  std::shared_ptr<ScriptedBackend> engine = std::make_shared<ScriptedBackend>();
  TestServer ts;
  http::Mux api;
};

// A stack the user was told was not started must not start on boot either.
TEST(InstallRoute, RefusalsAfterTheSaveLeaveTheStackStopped) {
  enum class Late { kLockHeld, kPreflight, kEngineRefuses };
  struct Case {
    const char* what;
    Late late;
    int status;
    std::string text;  // "" when any text will do
  };
  const Case cases[] = {
      {"another operation holds the stack", Late::kLockHeld, 409, ""},
      {"pre-flight problems", Late::kPreflight, 409,
       "pre-flight failed (stack saved, not started):\n  port 80/tcp is taken\n  bind mount /x: "
       "cannot create: no\n"},
      {"the engine does not start", Late::kEngineRefuses, 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstallServer s;
    const std::string display = uniqueName(std::string("late ") + std::to_string(&c - cases));
    const std::string name = slugOf(display);
    ops::StackHold held;
    switch (c.late) {
      case Late::kLockHeld:
        s.engine->script["up"] = {"started\n"};
        held = ops::stackOps().lockStack(name);
        ASSERT_TRUE(held);
        break;
      case Late::kPreflight:
        s.engine->script["up"] = {"started\n"};
        s.ts.server->setAddresses(std::make_shared<StartFails>());
        break;
      case Late::kEngineRefuses:
        break;  // no lines: the engine does not start
    }
    RecordingWriter w = s.install(display);
    EXPECT_EQ(w.status(), c.status) << w.body;
    if (!c.text.empty()) {
      EXPECT_EQ(w.body, c.text);
    }
    EXPECT_EQ(w.headers().Get("X-Quorl-Stack-Id"), name);
    EXPECT_TRUE(PathExists(s.ts.root + "/stacks/" + name + "/compose.yaml")) << "saved";
    EXPECT_EQ(s.desired(name), "stopped");
    EXPECT_EQ(s.engine->ops, std::vector<std::string>{}) << "nothing started";
  }
}

TEST(InstallRoute, StartsAndRecordsItWithTheHeader) {
  InstallServer s;
  s.engine->script["up"] = {"started\n"};
  const std::string display = uniqueName("started");
  RecordingWriter w = s.install(display);
  EXPECT_EQ(w.status(), 200);
  EXPECT_TRUE(w.body.ends_with("\nstarted\n")) << w.body;
  EXPECT_EQ(w.headers().Get("X-Quorl-Stack-Id"), slugOf(display));
  EXPECT_EQ(s.desired(slugOf(display)), "running");

  // Before the save a refusal names no stack and leaves none: the address is
  // the first stack's now.
  const std::string second = uniqueName("clash");
  w = s.install(second);
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body, "not installed: 10.0.0.7 on lan0 is " + slugOf(display) +
                        "'s address (web) -- give web another address under Networking\n");
  EXPECT_EQ(w.headers().Get("X-Quorl-Stack-Id"), "");
  EXPECT_FALSE(PathExists(s.ts.root + "/stacks/" + slugOf(second)));
}

// The daemon serves plain HTTP: a request said to have come over https is
// believed only from the trusted proxy.
TEST(InstallRoute, ForwardedSchemeIsBelievedOnlyFromTheTrustedProxy) {
  struct Case {
    std::string remote, proto, url;
  };
  const Case cases[] = {
      {"10.88.0.9:4000", "https", "https://box:3567"},
      {"10.88.0.9:4000", "", "http://box:3567"},
      {"192.0.2.1:4000", "https", "http://box:3567"},
      {"127.0.0.1:4000", "HTTPS", "http://box:3567"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote + " " + c.proto);
    InstallServer s;
    s.engine->script["up"] = {"started\n"};
    auto gate = auth::newAuthGate(s.ts.root, "127.0.0.1:3567", "", "10.88.0.9");
    ASSERT_TRUE(gate);
    s.ts.server->setOverTLS([g = gate->get()](const http::Request& r) { return g->overTLS(r); });
    const std::string display = uniqueName("origin " + std::to_string(&c - cases));
    RecordingWriter w = s.install(display, c.remote, c.proto);
    ASSERT_EQ(w.status(), 200) << w.body;
    auto env = ReadFile(s.ts.root + "/stacks/" + slugOf(display) + "/.env");
    ASSERT_TRUE(env);
    EXPECT_NE(env->find("URL=" + c.url + "\n"), std::string::npos) << *env;
  }
}

}  // namespace
}  // namespace quorl::daemon
