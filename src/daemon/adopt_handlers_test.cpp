// The adoption routes over a scripted adopting engine: the listing with its
// errors, the names, request decoding and the answer's form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/server.h"
#include "daemon/startup.h"
#include "daemon/test_support.h"
#include "engine/forwarding.h"
#include "http/mux.h"
#include "http/testing.h"

namespace quorl::daemon {
namespace {

using testing::fakeDescriptor;
using testing::TestServer;
using Json = nlohmann::json;

// Scripted engine: the adoption calls answer from entries and record removals, and every other
// call forwards to an unavailable podman backend.
class FakeAdopter : public engine::Forwarding, public engine::Adopter {
 public:
  FakeAdopter() : engine::Forwarding(engine::Unavailable("podman")) {}
  Result<std::vector<engine::Unmanaged>> UnmanagedContainers(
      const ContextPtr&, const engine::ManagedTest& managed) override {
    std::vector<engine::Unmanaged> out;
    for (const auto& u : entries) {
      // An entry without a project is tested under its own name; entries the managed test claims
      // are left out.
      if (!managed(u.project.empty() ? u.name : u.project, u.project)) out.push_back(u);
    }
    return out;
  }
  quorl::Status RemoveContainer(const ContextPtr&, const std::string& id) override {
    // Records the id and removes nothing, so a test can check that no container was taken away.
    removed.push_back(id);
    return {};
  }
  std::vector<engine::Unmanaged> entries;
  std::vector<std::string> removed;
};

// Routes of a server whose podman backend is the fake adopter, listing one readable web container
// with a published port and one broken container whose line is an exec.
struct AdoptServer {
  AdoptServer() : ts({fakeDescriptor("podman", true, pod)}) {
    registerRoutes(*ts.server, api, root);
    engine::Unmanaged web;
    web.id = "c1";
    web.name = "web";
    web.image = "localhost/busybox:test";
    web.state = "exited";
    web.runArgs = {"podman", "run", "--name", "web", "-p", "8080:80", "localhost/busybox:test"};
    engine::Unmanaged broken;
    broken.id = "c2";
    broken.name = "broken";
    broken.state = "exited";
    broken.runArgs = {"podman", "exec", "x"};
    pod->entries = {web, broken};
  }
  http::ResponseRecorder serve(const std::string& method, const std::string& target,
                               const std::string& body = "") {
    auto r = http::MakeRequest(method, target, body);
    // Only requests with a body are marked as JSON.
    if (!body.empty()) r.headers().Set("Content-Type", "application/json");
    http::ResponseRecorder w;
    root.Serve(w, r);
    return w;
  }
  // Declared before ts so that it is built first, as the constructor hands it to ts.
  std::shared_ptr<FakeAdopter> pod = std::make_shared<FakeAdopter>();
  TestServer ts;
  http::Mux api, root;
};

// With no engine that adopts, both routes answer 200 with empty lists rather than an error.
TEST(AdoptRoutes, NoEngineThatAdopts) {
  TestServer ts({fakeDescriptor("podman", true)});
  http::Mux api, root;
  registerRoutes(*ts.server, api, root);
  for (auto [target, want] :
       {std::pair{"/api/adopt", "[]\n"}, std::pair{"/api/adopt/names", "{\"names\":[]}\n"}}) {
    auto r = http::MakeRequest("GET", target);
    http::ResponseRecorder w;
    root.Serve(w, r);
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.body(), want);
  }
}

TEST(AdoptRoutes, ListAndNames) {
  AdoptServer s;
  auto got = s.serve("GET", "/api/adopt");
  ASSERT_EQ(got.code(), 200);
  EXPECT_EQ(got.sentHeaders().Get("Content-Type"), "application/json");
  auto list = Json::parse(got.body());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["engine"], "podman");
  EXPECT_EQ(list[0]["service"], "busybox");
  EXPECT_EQ(list[0]["env"], "TZ=UTC\n");
  EXPECT_FALSE(list[0].contains("error"));
  // A container whose run line cannot be read stays listed, with the reason and no compose.
  EXPECT_EQ(list[1]["error"], "not a podman run or create line: podman exec x");
  EXPECT_FALSE(list[1].contains("compose"));

  // Only the readable container is offered by name.
  EXPECT_EQ(s.serve("GET", "/api/adopt/names").body(), "{\"names\":[\"web\"]}\n");
}

// Rows run in order against one server, so later rows see the stacks earlier rows saved; bodyStart
// is a prefix of the reply. The Container row succeeds, so key matching ignores case, unknown keys
// are ignored, and a blank name falls back to an id taken from the container.
TEST(AdoptRoutes, Requests) {
  AdoptServer s;
  const struct {
    const char *method, *target, *body;
    int status;
    const char* bodyStart;
  } rows[] = {
      {"DELETE", "/api/adopt", "", 405, "method not allowed"},
      {"POST", "/api/adopt/names", "", 405, "method not allowed"},
      {"POST", "/api/adopt", "not json", 400, "container required"},
      {"POST", "/api/adopt", R"({"container":""})", 400, "container required"},
      {"POST", "/api/adopt", R"({"container":7})", 400, "container required"},
      {"POST", "/api/adopt", R"({"container":"web","replace":"yes"})", 400, "container required"},
      {"POST", "/api/adopt", R"({"container":"broken"})", 409, "not a podman run or create line"},
      {"POST", "/api/adopt", R"({"container":"web","engine":"appjail"})", 400,
       "engine not available: appjail"},
      {"POST", "/api/adopt", R"({"Container":"web","name":"  ","unknown":1})", 200,
       R"({"id":"web","notes":null,"replaced":false,"service":"busybox","started":false})"},
      // Side by side the container keeps running unowned: a second adoption
      // makes a second stack.
      {"POST", "/api/adopt", R"({"container":"web"})", 200, R"({"id":"web-2",)"},
      {"POST", "/api/adopt", R"({"container":"ghost"})", 404, "no unmanaged container ghost"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.body);
    auto w = s.serve(row.method, row.target, row.body);
    EXPECT_EQ(w.code(), row.status);
    EXPECT_TRUE(w.body().starts_with(row.bodyStart)) << w.body();
  }
  // The first adoption saved stack web under the container's name, and since replace was never set
  // no container was removed.
  auto st = s.ts.manager->Get("web");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state->display_name, "web");
  EXPECT_TRUE(s.pod->removed.empty());
}

}  // namespace
}  // namespace quorl::daemon
