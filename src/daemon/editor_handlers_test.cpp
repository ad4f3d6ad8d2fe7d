/*
 * Drives the editor routes through an http::Mux wired by Server::routes, backed by a scripted
 * podman engine that counts status queries and reports one network, lan0. The cases check the save
 * route's body, key order and stored engine. They check that the address clash check reads only
 * the live status cache, the fixed mount options answer, a table of mounts-route cases, and
 * pass-env on present, new and malformed input.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/io.h"
#include "daemon/fake_backend.h"
#include "daemon/server.h"
#include "daemon/test_support.h"
#include "daemon/test_writer.h"
#include "http/mux.h"
#include "http/request.h"

namespace quorl::daemon {
namespace {

using testing::RecordingWriter;
using testing::ScriptedBackend;
using testing::TestServer;

// The daemon tests' engine with a network "lan0", counting status queries.
class EditorBackend : public ScriptedBackend {
 public:
  Result<engine::StackStatus> Status(const ContextPtr& ctx, const stack::Stack& st) override {
    // The counter lets the clash test prove that a save triggers no status query.
    ++calls_;
    return ScriptedBackend::Status(ctx, st);
  }
  Result<std::vector<engine::Network>> Networks(const ContextPtr&) override {
    // lan0 is the only network the engine reports, so the external lan0 in the test composes
    // exists.
    engine::Network lan;
    lan.name = "lan0";
    return std::vector<engine::Network>{lan};
  }
  std::size_t statusCalls() const { return calls_.load(); }

 private:
  std::atomic<std::size_t> calls_{0};
};

class EditorRoutes : public ::testing::Test {
 protected:
  EditorRoutes()
      : backend(std::make_shared<EditorBackend>()),
        ts({testing::fakeDescriptor("podman", true, backend)}) {
    ts.server->routes(api);
  }
  RecordingWriter call(const std::string& method, const std::string& target,
                       const std::string& body = "") {
    http::Request r(method, target);
    // The body's size is passed along as its length, so the handlers' limited reads see the whole
    // body.
    r.SetBody(std::make_unique<StringReader>(body), static_cast<std::int64_t>(body.size()));
    RecordingWriter w;
    api.Serve(w, r);
    return w;
  }
  // Quotes and escapes text so a compose file can be spliced into a JSON body.
  static std::string json(const std::string& s) { return nlohmann::json(s).dump(); }

  std::shared_ptr<EditorBackend> backend;
  TestServer ts;
  http::Mux api;
};

constexpr std::string_view kCompose =
    "services:\n  web:\n    image: nginx\n    environment:\n      - A=${A}\n";

TEST_F(EditorRoutes, SaveAnswersTheTokenTheDetailShows) {
  // A truncated object is rejected before anything is saved.
  auto w = call("POST", "/api/stacks/fresh/save", "{");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body, "Invalid JSON payload\n");

  w = call("POST", "/api/stacks/fresh/save",
           R"({"compose":)" + json(std::string(kCompose)) + R"(,"env":"A=1\n"})");
  ASSERT_EQ(w.status(), 200) << w.body;
  auto saved = nlohmann::ordered_json::parse(w.body);
  // ordered_json keeps the reply's key order, so begin() is the first key the server wrote.
  EXPECT_EQ(saved.begin().key(), "composeHash");
  EXPECT_EQ(saved["status"], "saved");
  EXPECT_FALSE(saved.contains("warnings"));
  // writeJSON ends each body with a newline.
  EXPECT_EQ(w.body.back(), '\n');

  auto detail = nlohmann::json::parse(call("GET", "/api/stacks/fresh").body);
  // The hash the save answered must equal the one the stack detail reports, and with no engine
  // given the stored engine is the default, podman.
  EXPECT_EQ(detail["composeHash"], saved["composeHash"]);
  EXPECT_EQ(ts.manager->LoadState("fresh").value()->engine, "podman");
}

TEST_F(EditorRoutes, ClashCheckReadsTheStatusCacheAndAsksNoEngine) {
  const std::string pinned =
      "services:\n  db:\n    image: postgres\n    networks:\n      lan0:\n"
      "        ipv4_address: 10.0.0.5\nnetworks:\n  lan0:\n    external: true\n";
  const std::string running = "services:\n  app:\n    image: busybox\n";
  for (const auto& [name, compose] : {std::pair{"media", pinned}, std::pair{"busy", running}}) {
    stack::Stack st;
    st.name = name;
    st.compose = compose;
    ASSERT_TRUE(ts.manager->Save(st));
    ASSERT_TRUE(ts.manager->SetEngine(name, "podman"));
  }
  // The cache knows busy's container on lan0; nothing is known of media.
  engine::ContainerStatus c;
  c.name = "busy_app_1";
  c.service = "app";
  c.addresses["lan0"] = "10.0.0.6";
  {
    std::lock_guard lk(backend->mu);
    backend->status.containers = std::vector<engine::ContainerStatus>{c};
  }
  // Primes the live cache with busy's container; the count is taken after this, so any later
  // Status call would show up as a difference.
  ts.server->live().get(backend, ts.manager->Get("busy").value(), std::chrono::seconds(5));
  const std::size_t before = backend->statusCalls();

  auto saveWith = [&](const std::string& ip) {
    return call("POST", "/api/stacks/fresh/save",
                R"({"compose":"services:\n  web:\n    image: nginx\n","networks":[)"
                R"({"network":"lan0","service":"web","ip":")" +
                    ip + R"("}]})");
  };
  // An address pinned in another stack's compose clashes even though that stack has no known
  // status.
  auto w = saveWith("10.0.0.5");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body,
            "not saved: 10.0.0.5 on lan0 is media's address (db) -- give web another address in "
            "the Services tab\n");
  // An address held by a running container, as the cache knows it, clashes with a different
  // message.
  w = saveWith("10.0.0.6");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body,
            "not saved: 10.0.0.6 on lan0 is in use by busy (app) -- give web another address in "
            "the Services tab\n");
  // Both saves used the cache alone: the engine saw no new status query.
  EXPECT_EQ(backend->statusCalls(), before);
}

TEST_F(EditorRoutes, MountOptionsAnswerEveryMethodAlike) {
  auto get = call("GET", "/api/mount-options");
  // A POST with a body gets the same bytes as a GET.
  auto post = call("POST", "/api/mount-options", "ignored");
  ASSERT_EQ(get.status(), 200);
  EXPECT_EQ(get.body, post.body);
  auto j = nlohmann::json::parse(get.body);
  ASSERT_EQ(j["offered"].size(), 2u);
  EXPECT_EQ(j["offered"][0]["name"], "ro");
  EXPECT_EQ(j["offered"][1]["name"], "U");
  EXPECT_EQ(j["offered"][1]["help"],
            "Change the folder's owner to the container's user at start. Changes the files on "
            "the host, every one of them.");
}

TEST_F(EditorRoutes, MountsRoute) {
  struct Case {
    std::string method, body;
    int status;
    std::function<void(const std::string& body)> check;
  };
  const std::string compose = json(std::string(kCompose));
  const std::vector<Case> cases = {
      {"GET", "", 405, nullptr},
      {"POST", "{", 400, [](const std::string& b) { EXPECT_EQ(b, "invalid JSON payload\n"); }},
      {"POST", R"({"compose":)" + compose + R"(,"director":"  \n"})", 200,
       [](const std::string& b) { EXPECT_EQ(b, "{\"mounts\":[]}\n"); }},
      {"POST",
       R"({"compose":)" + compose +
           R"(,"op":"add","service":"web","source":"/srv/${A}","dest":"/data","readOnly":true,"options":["ro"]})",
       200,
       [](const std::string& b) {
         auto j = nlohmann::json::parse(b);
         // readOnly with the "ro" option gives the ":ro" suffix, and ${A} stays in the text
         // unexpanded.
         EXPECT_NE(j["compose"].get<std::string>().find("/srv/${A}:/data:ro"), std::string::npos)
             << b;
         EXPECT_EQ(j["services"][0]["name"], "web");
       }},
      {"POST",
       R"({"compose":)" + compose + R"(,"op":"add","source":"/x","dest":"/y","options":["O"]})",
       400,
       [](const std::string& b) {
         // The overlay option "O" is refused on this system with a 400.
         EXPECT_EQ(b, "the overlay option O is not supported on FreeBSD\n");
       }},
      {"POST", R"({"director":"d: 1\n","op":"add","kind":"volume","source":"v","dest":"/v"})", 400,
       [](const std::string& b) {
         // A named volume cannot be added to a director stack; only host folders can.
         EXPECT_EQ(b, "an AppJail stack mounts host folders; named volumes are podman's\n");
       }},
      {"POST", R"({"director":"d: 1\n"})", 200,
       [](const std::string& b) { EXPECT_EQ(b, "{\"mounts\":[]}\n"); }},
      {"POST", R"({"compose":"","op":"nope"})", 400,
       [](const std::string& b) { EXPECT_EQ(b, "unknown op: nope\n"); }},
  };
  for (const auto& c : cases) {
    auto w = call(c.method, "/api/compose/mounts", c.body);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.body << "\n" << w.body;
    if (c.check) c.check(w.body);
  }
}

TEST_F(EditorRoutes, PassEnvOfAPresentNameAnswersTheTextUnchanged) {
  // The "# pinned" comment lets the first case show that a name already passed leaves the text
  // byte for byte the same.
  const std::string compose =
      "services:\n  web:\n    image: nginx   # pinned\n    environment:\n      - A=${A}\n";
  auto w = call("POST", "/api/compose/pass-env",
                R"({"compose":)" + json(compose) + R"(,"service":"web","names":["A"]})");
  ASSERT_EQ(w.status(), 200) << w.body;
  EXPECT_EQ(nlohmann::json::parse(w.body)["compose"], compose);

  w = call("POST", "/api/compose/pass-env",
           R"({"compose":)" + json(compose) + R"(,"service":"web","names":["B"],"env":"B=2"})");
  ASSERT_EQ(w.status(), 200) << w.body;
  EXPECT_NE(nlohmann::json::parse(w.body)["compose"].get<std::string>().find("B=${B}"),
            std::string::npos);

  w = call("POST", "/api/compose/pass-env",
           R"({"compose":"services:\n  web:\n    environment: 5\n","names":["B"]})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body, "the service's environment is neither a list nor a mapping\n");
  EXPECT_EQ(call("GET", "/api/compose/pass-env").status(), 405);
}

}  // namespace
}  // namespace quorl::daemon
