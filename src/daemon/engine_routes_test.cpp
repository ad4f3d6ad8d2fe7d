// The engine routes over fake engines, the stand-in pkg and a fixed host mode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
#include "daemon/engine_descriptors.h"
#include "daemon/fake_backend.h"
#include "daemon/settings.h"
#include "daemon/startup.h"
#include "daemon/test_support.h"
#include "doctor/fake_doctor.h"
#include "http/mux.h"
#include "http/testing.h"
#include "stack/state.h"

namespace quorl::daemon {
namespace {

namespace fs = std::filesystem;

// An engine that accepts podman's restart policies.
class PolicyEngine : public testing::FakeBackend {
 public:
  // The status callback returns an empty StackStatus for every stack.
  PolicyEngine()
      : FakeBackend([](const ContextPtr&, const stack::Stack&) -> Result<engine::StackStatus> {
          return engine::StackStatus{};
        }) {}
  // ListsEveryCompiledInEngine expects exactly these four policies in this order in the JSON,
  // along with restartOnExit.
  engine::Capabilities Capabilities() override {
    engine::Capabilities c;
    c.restartPolicies = {"unless-stopped", "always", "on-failure", "no"};
    c.restartOnExit = true;
    return c;
  }
};

// A descriptor that is usable while its marker file exists.
engine::Descriptor markedDescriptor(const std::string& name, const std::string& package,
                                    const std::string& marker) {
  // Availability is checked again on each call, so a test can make an engine appear by creating
  // the marker file; passing "/" makes it usable every time. When unusable, the reason is "<name>
  // not found in PATH". Each newBackend call makes a new PolicyEngine.
  engine::Descriptor d;
  d.name = name;
  d.description = name + " engine";
  d.package = package;
  // marker and name are captured by value, so the lambda does not depend on the caller's strings.
  d.available = [marker, name] {
    if (fs::exists(marker)) return engine::Availability{true, "", ""};
    return engine::Availability{false, name + " not found in PATH", ""};
  };
  d.newBackend = [] { return std::make_shared<PolicyEngine>(); };
  return d;
}

// Each test gets a temp state directory, exported as QUORL_FAKE_STATE. The Install test shows the
// pkg script under tests/fakes/bin writing its command line to state_/calls and failing while
// state_/pkg/fail exists.
class EngineRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Log output is discarded so tests stay quiet.
    SetLogSink([](std::string_view) {});
    // The pid suffix keeps test processes running at the same time from sharing a directory.
    // remove_all then clears anything left by an earlier run with the same pid.
    state_ = fs::temp_directory_path() / ("engine-routes-" + std::to_string(::getpid()));
    fs::remove_all(state_);
    fs::create_directories(state_);
    ::setenv("QUORL_FAKE_STATE", state_.c_str(), 1);
  }
  void TearDown() override {
    // Resets the log sink installed in SetUp.
    SetLogSink({});
    fs::remove_all(state_);
  }

  // A server over the descriptors whose host doctor is the real host's with
  // the stand-in pkg, or the one given.
  void start(std::vector<engine::Descriptor> ds, std::shared_ptr<doctor::Doctor> doc = nullptr) {
    // Without a given doctor, the host doctor is used with its pkg path pointed at the script in
    // QUORL_SOURCE_DIR, which must be set in the environment.
    if (!doc) {
      const char* src = std::getenv("QUORL_SOURCE_DIR");
      ASSERT_NE(src, nullptr) << "run through ctest";
      doctor::PkgHost pkg;
      pkg.pkg = std::string(src) + "/tests/fakes/bin/pkg";
      doc = doctor::HostDoctor(pkg);
    }
    // start may run twice in one test. Reassigning ts_ and the muxes replaces the earlier server,
    // and registerRoutes fills both muxes; requests go through root_.
    ts_ = std::make_unique<testing::TestServer>(std::move(ds), std::vector<catalog::Source>{},
                                                std::move(doc));
    api_ = std::make_unique<http::Mux>();
    root_ = std::make_unique<http::Mux>();
    registerRoutes(*ts_->server, *api_, *root_);
  }

  // Non-GET requests get a JSON content type so the body is parsed as JSON. The recorder holds the
  // code and body the routes wrote.
  http::ResponseRecorder serve(const std::string& method, const std::string& target,
                               const std::string& body = "") {
    auto r = http::MakeRequest(method, target, body);
    if (method != "GET") r.headers().Set("Content-Type", "application/json");
    http::ResponseRecorder w;
    root_->Serve(w, r);
    return w;
  }

  // Saves a stack with an empty service map, then its state with the engine and display name. This
  // gives the engine stacks that block disabling it.
  void addStack(const std::string& name, const std::string& engine, const std::string& display) {
    stack::Stack st;
    st.name = name;
    st.compose = "services: {}\n";
    ASSERT_TRUE(ts_->manager->Save(st));
    stack::State s;
    s.engine = engine;
    s.display_name = display;
    ASSERT_TRUE(ts_->manager->SaveState(name, s));
  }

  // Reads the settings file again on each call, so checks see what the routes wrote.
  Settings settings() { return loadSettings(ts_->root); }

  fs::path state_;
  std::unique_ptr<testing::TestServer> ts_;
  std::unique_ptr<http::Mux> api_, root_;
};

// podman is present, while appjail is taken from this build's descriptors on a host without its
// tools.
TEST_F(EngineRoutes, ListsEveryCompiledInEngine) {
  // podman as a fake that is there; appjail as this build describes it, on a
  // host without the AppJail tools.
  std::vector<engine::Descriptor> ds = {
      testing::fakeDescriptor("podman", true, std::make_shared<PolicyEngine>())};
  for (auto& d : engineDescriptors()) {
    if (d.name == "appjail") ds.push_back(d);
  }
  ds[0].description = "OCI containers";
  start(ds);
  auto w = serve("GET", "/api/engine");
  EXPECT_EQ(w.code(), 200);
  // ordered_json keeps the key order from the reply, so dump() also checks the order the server
  // writes the podman entry in.
  auto j = nlohmann::ordered_json::parse(w.body());
  EXPECT_EQ(j["default"], "podman");
  EXPECT_EQ(j["jailed"], false);
  EXPECT_EQ(j["engines"][0].dump(),
            R"({"name":"podman","description":"OCI containers","default":true,"available":true,)"
            R"("enabled":true,"restartPolicies":["unless-stopped","always","on-failure","no"],)"
            R"("restartOnExit":true})");
  const auto& appjail = j["engines"][1];
  EXPECT_EQ(appjail["name"], "appjail");
  EXPECT_EQ(appjail["available"], false);
  EXPECT_EQ(appjail["enabled"], false);
  EXPECT_TRUE(appjail["reason"].get<std::string>().starts_with("appjail not found in PATH"));
  EXPECT_EQ(appjail["canInstall"], true);
  // An unavailable engine has no backend, so it reports no restart policies.
  EXPECT_FALSE(appjail.contains("restartPolicies"));

  // Restarting with a jailed doctor removes canInstall from the unavailable engine.
  start(ds, doctor::testing::Jailed());
  auto jailed = nlohmann::json::parse(serve("GET", "/api/engine").body());
  EXPECT_FALSE(jailed["engines"][1].contains("canInstall")) << "nothing is installed from a jail";
}

TEST_F(EngineRoutes, TheAppJailPlaceholderIsNeverAnEngine) {
  // The AppJail tools are on the path, but this build has no engine for them.
  for (const char* tool : {"appjail", "appjail-director"}) {
    // Two executable scripts in state_, placed first on PATH, make the AppJail tools findable.
    ASSERT_TRUE(WriteFileAtomic((state_ / tool).string(), "#!/bin/sh\n", 0755));
  }
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (state_.string() + ":" + oldPath).c_str(), 1);
  std::vector<engine::Descriptor> ds = engineDescriptors();
  start(ds);
  // PATH is restored right after this one request and before any check. Index 1 relies on the
  // order engineDescriptors returns.
  auto j = nlohmann::json::parse(serve("GET", "/api/engine").body());
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_FALSE(ts_->server->backend("appjail").has_value());
  EXPECT_NE(ts_->server->defaultEngine(), "appjail");
  const auto& appjail = j["engines"][1];
  EXPECT_EQ(appjail["name"], "appjail");
  EXPECT_EQ(appjail["available"], false);
  EXPECT_EQ(appjail["enabled"], false);
  EXPECT_EQ(appjail["reason"], "appjail is installed, but this quorld has no AppJail engine yet");
}

TEST_F(EngineRoutes, DefaultEngine) {
  start({markedDescriptor("podman", "podman", "/"), markedDescriptor("appjail", "appjail", "/")});
  // The capitalised "Default" key still sets the default, as the reply shows. The choice is
  // applied to the live server and written to settings.
  auto w = serve("POST", "/api/engine", R"({"Default":"appjail"})");
  EXPECT_EQ(w.body(), "{\"default\":\"appjail\"}\n");
  EXPECT_EQ(ts_->server->defaultEngine(), "appjail");
  EXPECT_EQ(settings().defaultEngine, "appjail");
  // A name with no registered backend is rejected.
  EXPECT_EQ(serve("POST", "/api/engine", R"({"default":"docker"})").body(),
            "engine not available: docker\n");
  EXPECT_EQ(serve("POST", "/api/engine", "{").body(), "invalid JSON payload\n");
  EXPECT_EQ(serve("PUT", "/api/engine").code(), 405);
}

// The cases run in order on one server and one settings file, so state builds up: the stacks added
// in "stacks on it" stay for later cases.
TEST_F(EngineRoutes, ToggleTable) {
  const std::string marker = (state_ / "appjail-present").string();
  start(
      {markedDescriptor("podman", "podman", "/"), markedDescriptor("appjail", "appjail", marker)});
  struct Case {
    std::string name;
    std::function<void()> before;
    std::string body;
    int status;
    std::string reply;
  };
  // appjail's marker never exists, so podman is the only enabled engine. Stacks are named in the
  // reply by display name with the stack name in parentheses, or by the bare name when there is no
  // display name.
  const Case cases[] = {
      {"bad body", [] {}, R"({"name":1})", 400, "invalid JSON payload\n"},
      {"unknown engine", [] {}, R"({"name":"docker","enabled":true})", 400,
       "unknown engine: docker\n"},
      {"turning on what the host lacks", [] {}, R"({"name":"appjail","enabled":true})", 409,
       "engine not available on this host: appjail\n"},
      {"the only engine", [] {}, R"({"name":"podman","enabled":false})", 409,
       "can't disable the only enabled engine\n"},
      {"stacks on it",
       [&] {
         addStack("wiki", "podman", "Wiki");
         addStack("web", "podman", "");
       },
       R"({"name":"podman","enabled":false})", 409,
       "{\"error\":\"Can't disable podman while stacks run on it. Move or delete them first.\","
       "\"stacks\":[\"web\",\"Wiki (wiki)\"]}\n"},
      {"turning on one that is already on",
       [&] {
         // A duplicated entry: turning podman on removes every copy, which the check after the
         // loop shows.
         ASSERT_TRUE(updateSettings(ts_->root, [](Settings& s) {
           s.disabledEngines = {"podman", "podman"};
         }));
       },
       R"({"name":"podman","enabled":true})", 200, "{\"default\":\"podman\",\"status\":\"ok\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    auto w = serve("POST", "/api/engine/toggle", c.body);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.body(), c.reply);
  }
  // None of the rejected toggles changed settings, and podman ends up as the saved default.
  EXPECT_TRUE(settings().disabledEngines.empty());
  EXPECT_EQ(settings().defaultEngine, "podman");
}

// Turning off the default moves it to the remaining engine in both the live server and settings.
// The backends are rebuilt without podman, which is recorded as disabled.
TEST_F(EngineRoutes, TurningOffTheDefaultClearsAndPinsTheNewOne) {
  start({markedDescriptor("podman", "podman", "/"), markedDescriptor("appjail", "appjail", "/")});
  ASSERT_TRUE(updateSettings(ts_->root, [](Settings& s) { s.defaultEngine = "podman"; }));
  auto w = serve("POST", "/api/engine/toggle", R"({"name":"podman","enabled":false})");
  EXPECT_EQ(w.body(), "{\"default\":\"appjail\",\"status\":\"ok\"}\n");
  EXPECT_EQ(ts_->server->engineNames(), std::vector<std::string>{"appjail"});
  EXPECT_EQ(settings().disabledEngines, std::vector<std::string>{"podman"});
  EXPECT_EQ(settings().defaultEngine, "appjail");
}

TEST_F(EngineRoutes, Install) {
  // The marker is the file the pkg script creates, so after installing, appjail becomes usable.
  const std::string marker = (state_ / "pkg/installed/appjail").string();
  start({markedDescriptor("podman", "podman", "/"),
         markedDescriptor("appjail", "appjail sysutils/py-director", marker),
         markedDescriptor("never", "never-there", (state_ / "nothing").string()),
         markedDescriptor("nopkg", "", (state_ / "nothing").string())});
  // An engine with an empty package string can't be installed and is reported as unknown.
  EXPECT_EQ(serve("POST", "/api/engine/install", R"({"name":"nopkg"})").body(),
            "unknown engine: nopkg\n");
  // "[]" is valid JSON but not an object, so it is still an invalid payload.
  EXPECT_EQ(serve("POST", "/api/engine/install", "[]").body(), "invalid JSON payload\n");

  auto w = serve("POST", "/api/engine/install", R"({"name":"appjail"})");
  EXPECT_EQ(w.code(), 200);
  // restartRequired is false because the engine became usable right away and a backend is
  // registered for it. The package string goes to `pkg install -y` as given, so both names appear.
  EXPECT_EQ(w.body(), "{\"restartRequired\":false,\"status\":\"installed\"}\n");
  EXPECT_TRUE(ts_->server->backend("appjail").has_value());
  EXPECT_EQ(settings().defaultEngine, "podman") << "pinned before the install";
  EXPECT_EQ(*ReadFile((state_ / "calls").string()),
            "pkg install -y appjail sysutils/py-director\n");

  // never's marker is never created, so after the install it is still unusable and a restart is
  // asked for.
  auto again = serve("POST", "/api/engine/install", R"({"name":"never"})");
  EXPECT_EQ(again.body(), "{\"restartRequired\":true,\"status\":\"installed\"}\n");

  fs::create_directories(state_ / "pkg");
  // While state_/pkg/fail exists, pkg fails. The reply is the exit status, then a "$ " line with
  // the command and the failing output.
  ASSERT_TRUE(WriteFileAtomic((state_ / "pkg/fail").string(), "pkg: no such package\n"));
  auto failed = serve("POST", "/api/engine/install", R"({"name":"never"})");
  EXPECT_EQ(failed.code(), 500);
  EXPECT_TRUE(failed.body().starts_with("exit status 1\n$ ")) << failed.body();
  EXPECT_NE(failed.body().find("pkg: no such package"), std::string::npos) << failed.body();
}

// The jailed check runs before the body is parsed, so even non-JSON gets 409. The missing calls
// file shows pkg never ran.
TEST_F(EngineRoutes, InstallInsideAJailIsRefusedBeforeTheBodyIsRead) {
  start({markedDescriptor("podman", "podman", "/")}, doctor::testing::Jailed());
  auto w = serve("POST", "/api/engine/install", "not json at all");
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(w.body(), "engines can only be installed when quorld runs on the host\n");
  EXPECT_FALSE(fs::exists(state_ / "calls"));
}

}  // namespace
}  // namespace quorl::daemon
