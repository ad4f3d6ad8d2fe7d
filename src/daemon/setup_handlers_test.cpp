/*
 * Drives the setup routes through the full route table of a test server in a temporary root,
 * checking status codes, exact reply bodies and what ends up in the settings file. PolicyBackend
 * fakes an engine that accepts only the given restart policies. Routed wires the server to its
 * muxes, and runCases plays a table of calls on one path in order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "daemon/server.h"
#include "daemon/settings.h"
#include "daemon/startup.h"
#include "daemon/test_support.h"
#include "engine/forwarding.h"
#include "engine/unavailable.h"
#include "http/mux.h"
#include "http/request.h"
#include "http/response.h"
#include "http/testing.h"

namespace quorl::daemon {
namespace {

using testing::fakeDescriptor;
using testing::TestServer;
using Json = nlohmann::json;

// An engine that takes the given restart policies.
class PolicyBackend : public engine::Forwarding {
 public:
  // The base wraps an unavailable engine named "fake"; only Capabilities is overridden, so restart
  // checks see just the given policies.
  explicit PolicyBackend(std::vector<std::string> policies)
      : engine::Forwarding(engine::Unavailable("fake")), policies_(std::move(policies)) {}
  engine::Capabilities Capabilities() override {
    engine::Capabilities c;
    c.restartPolicies = policies_;
    return c;
  }

 private:
  std::vector<std::string> policies_;
};

struct Reply {
  int status;
  std::string body;
};

struct Routed {
  TestServer ts;
  http::Mux api, root;
  explicit Routed(std::vector<engine::Descriptor> d = {}) : ts(std::move(d)) {
    // Requests are served through root, so targets carry the full "/api/..." path.
    registerRoutes(*ts.server, api, root);
  }
  Reply call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = http::MakeRequest(method, target, body);
    // Even the malformed non-GET bodies carry a JSON content type, so cases differ only in their
    // body.
    if (method != "GET") r.headers().Set("Content-Type", "application/json");
    http::ResponseRecorder w;
    root.Serve(w, r);
    return {w.code(), w.body()};
  }
  // Reads the file afresh on each call, so it shows what the handlers saved.
  Settings settings() const { return loadSettings(ts.root); }
};

struct Case {
  std::string method;
  std::string body;
  int status;
  std::string reply;
};

// Cases share one server, so each sees what earlier ones saved; failures name the method and body.
void runCases(Routed& rt, const std::string& path, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto rep = rt.call(c.method, path, c.body);
    EXPECT_EQ(rep.status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(rep.body, c.reply) << c.method << " " << c.body;
  }
}

TEST(SetupState, FreshRootIsNotDoneUntilPosted) {
  Routed rt;
  Json j = Json::parse(rt.call("GET", "/api/setup/state").body);
  EXPECT_EQ(j["done"], false);
  // Both fields come from the first built-in catalog source.
  EXPECT_EQ(j["defaultCatalog"], std::string(kDefaultCatalogURL));
  EXPECT_EQ(j["defaultCatalogName"], "corvantine");

  // Set beforehand so the test can show that posting done leaves defaultEngine as it was.
  ASSERT_TRUE(updateSettings(rt.ts.root, [](Settings& s) { s.defaultEngine = "podman"; }));
  runCases(rt, "/api/setup/state",
           {
               {"POST", R"({"done":true})", 200, "{\"done\":true}\n"},
               {"POST", R"({"done":"yes"})", 400, "invalid JSON payload\n"},
               {"POST", "nope", 400, "invalid JSON payload\n"},
               {"PUT", R"({"done":true})", 405, "method not allowed\n"},
           });
  EXPECT_TRUE(rt.settings().setupDone);
  EXPECT_EQ(rt.settings().defaultEngine, "podman");  // nothing else changed
  EXPECT_EQ(Json::parse(rt.call("GET", "/api/setup/state").body)["done"], true);

  // Setting it back to false opens the wizard again (run setup again).
  EXPECT_EQ(rt.call("POST", "/api/setup/state", R"({"done":false})").status, 200);
  EXPECT_FALSE(rt.settings().setupDone);
}

TEST(SetupState, UnparseableSettingsReadAsNotDone) {
  Routed rt;
  // Even with a damaged file the GET answers 200 with done false.
  ASSERT_TRUE(WriteFileAtomic(settingsPath(rt.ts.root), "{not json", 0600));
  auto rep = rt.call("GET", "/api/setup/state");
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(Json::parse(rep.body)["done"], false);
}

TEST(WizardSettings, LevelStoredOnlyWithinRange) {
  Routed rt;
  // The first GET shows 1 while nothing is stored. 0 and 4 are out of range, {} reads as 0 and is
  // rejected, and "2" is the wrong type. The last GET shows 3 survived every rejected POST.
  runCases(rt, "/api/settings/wizard",
           {
               {"GET", "", 200, "{\"detail\":1}\n"},
               {"POST", R"({"detail":3})", 200, "{\"detail\":3}\n"},
               {"POST", R"({"detail":0})", 400, "detail must be 1, 2 or 3\n"},
               {"POST", R"({"detail":4})", 400, "detail must be 1, 2 or 3\n"},
               {"POST", R"({})", 400, "detail must be 1, 2 or 3\n"},
               {"POST", R"({"detail":"2"})", 400, "invalid JSON payload\n"},
               {"POST", "[]", 400, "invalid JSON payload\n"},
               {"PUT", R"({"detail":2})", 405, "method not allowed\n"},
               {"GET", "", 200, "{\"detail\":3}\n"},
           });
  EXPECT_EQ(rt.settings().wizardDetail, 3);
  // A value written by hand out of range reads as 1.
  ASSERT_TRUE(updateSettings(rt.ts.root, [](Settings& s) { s.wizardDetail = 7; }));
  EXPECT_EQ(rt.call("GET", "/api/settings/wizard").body, "{\"detail\":1}\n");
}

TEST(RestartSettings, PerEngineDefaultsCheckedAgainstTheEngine) {
  // Only podman takes on-failure. The "absent" descriptor has no backend, so it never appears in
  // replies and cannot be set.
  auto podman = std::make_shared<PolicyBackend>(
      std::vector<std::string>{"unless-stopped", "always", "on-failure", "no"});
  auto appjail =
      std::make_shared<PolicyBackend>(std::vector<std::string>{"unless-stopped", "always", "no"});
  Routed rt({fakeDescriptor("podman", true, podman), fakeDescriptor("appjail", true, appjail),
             fakeDescriptor("absent", false)});
  // Before any POST, each engine with a backend reports unless-stopped with no retries.
  const std::string fresh =
      R"({"podman":{"policy":"unless-stopped"},"appjail":{"policy":"unless-stopped"}})"
      "\n";
  runCases(
      rt, "/api/settings/restart",
      {
          {"GET", "", 200, fresh},
          {"POST", R"({"engine":"podman","policy":"on-failure","retries":3})", 200,
           R"({"podman":{"policy":"on-failure","retries":3},"appjail":{"policy":"unless-stopped"}})"
           "\n"},
          // The count belongs to on-failure only.
          {"POST", R"({"engine":"appjail","policy":"always","retries":3})", 200,
           R"({"podman":{"policy":"on-failure","retries":3},"appjail":{"policy":"always"}})"
           "\n"},
          {"POST", R"({"engine":"appjail","policy":"on-failure"})", 400,
           "unknown restart policy \"on-failure\" on this engine: unless-stopped, always, no\n"},
          {"POST", R"({"engine":"absent","policy":"always"})", 400, "no engine absent\n"},
          {"POST", R"({"engine":"podman","policy":3})", 400, "invalid JSON payload\n"},
          {"DELETE", "", 405, "method not allowed\n"},
      });
  // The stored forms are on-failure with its count after a colon, and always with no count.
  auto stored = rt.settings().defaultRestartFor;
  EXPECT_EQ(stored["podman"], "on-failure:3");
  EXPECT_EQ(stored["appjail"], "always");
  EXPECT_EQ(stored.count("absent"), 0u);

  // An entry the engine no longer takes reads as the default.
  ASSERT_TRUE(updateSettings(rt.ts.root,
                             [](Settings& s) { s.defaultRestartFor["appjail"] = "on-failure:2"; }));
  EXPECT_EQ(Json::parse(rt.call("GET", "/api/settings/restart").body)["appjail"]["policy"],
            "unless-stopped");
}

}  // namespace
}  // namespace quorl::daemon
