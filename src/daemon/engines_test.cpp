/*
 * Tests how engines are chosen and reported. buildBackends is driven directly with settings files
 * and an env engine name, to check which backends get registered, which one becomes the default
 * and what gets logged. A TestServer built over fake descriptors checks routing by stack, by
 * request query and by default engine. It also checks the fallback list doctorEngines gives when
 * no engine is usable, and that registerNewEngines keeps the default. The fixture captures every
 * log line so tests can match the messages.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/log.h"
#include "daemon/server.h"
#include "daemon/settings.h"
#include "daemon/test_support.h"
#include "engine/errors.h"
#include "http/testing.h"

namespace quorl::daemon {
namespace {

using testing::fakeDescriptor;
using testing::TempDir;
using testing::TestServer;

// Log lines are collected in `logs` in the order they are written, for tests that check messages.
class EngineSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSink([this](std::string_view l) { logs.emplace_back(l); });
  }
  void TearDown() override {
    SetLogSink({});
    ::unsetenv("QUORL_ENGINE");
  }
  std::vector<std::string> logs;
};

// `registered` is listed in std::map order, so appjail comes before podman even though the podman
// descriptor is first. The expected default follows descriptor order: with nothing named, the
// first usable descriptor (podman) wins.
TEST_F(EngineSelection, DefaultEnginePrecedence) {
  struct Case {
    const char* name;
    bool podman, appjail;
    std::vector<std::string> disabled;
    std::string settingsDefault, envEngine;
    std::vector<std::string> registered;
    std::string want;
  };
  std::vector<Case> cases = {
      {"both, nothing named", true, true, {}, "", "", {"appjail", "podman"}, "podman"},
      {"only appjail though settings name podman", false, true, {}, "podman", "", {"appjail"},
       "appjail"},
      {"settings beat order", true, true, {}, "appjail", "", {"appjail", "podman"}, "appjail"},
      {"env beats settings", true, true, {}, "appjail", "podman", {"appjail", "podman"},
       "podman"},
      {"disabled engine ignored even when env names it", true, true, {"appjail"}, "", "appjail",
       {"podman"}, "podman"},
      {"unknown names ignored", true, true, {}, "docker", "lxc", {"appjail", "podman"},
       "podman"},
      {"no engine at all", false, false, {}, "podman", "podman", {}, ""},
      {"empty env counts as none", true, true, {}, "appjail", "", {"appjail", "podman"},
       "appjail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // Each case gets its own TempDir, so disabled lists and defaults from one case never reach the
    // next.
    ASSERT_TRUE(updateSettings(tmp.str(), [&](Settings& s) {
      s.disabledEngines = c.disabled;
      s.defaultEngine = c.settingsDefault;
    }));
    BackendSet set = buildBackends(
        tmp.str(), {fakeDescriptor("podman", c.podman), fakeDescriptor("appjail", c.appjail)},
        c.envEngine);
    std::vector<std::string> names;
    for (const auto& [n, b] : set.backends) names.push_back(n);
    EXPECT_EQ(names, c.registered);
    EXPECT_EQ(set.defEngine, c.want);
  }
}

// Each descriptor has one outcome: podman is unusable, appjail is usable but disabled, and third
// is usable with a warning. That gives exactly three log lines, in descriptor order.
TEST_F(EngineSelection, LogsEachOutcome) {
  TempDir tmp;
  ASSERT_TRUE(updateSettings(tmp.str(), [](Settings& s) { s.disabledEngines = {"appjail"}; }));
  engine::Descriptor warned = fakeDescriptor("third", true);
  warned.available = [] { return engine::Availability{true, "", "old version"}; };
  buildBackends(tmp.str(),
                {fakeDescriptor("podman", false), fakeDescriptor("appjail", true), warned}, "");
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_NE(logs[0].find("engine: podman unavailable (podman not found in PATH)"),
            std::string::npos);
  EXPECT_NE(logs[1].find("engine: appjail available but disabled (Plugins)"), std::string::npos);
  EXPECT_NE(logs[2].find("engine: third available (old version)"), std::string::npos);
}

// Selection among two engines: a stack runs on the engine it records, a
// request on its stack's engine, else on the engine it names, else on the
// default; a stack without a recorded engine runs on the default.
TEST_F(EngineSelection, BackendForStackAndRequest) {
  // These backends are only compared by pointer, so the test can tell which registered backend a
  // selection returned.
  auto podman = engine::Unavailable("podman-fake");
  auto appjail = engine::Unavailable("appjail-fake");
  TestServer ts({fakeDescriptor("podman", true, podman), fakeDescriptor("appjail", true, appjail),
                 fakeDescriptor("third", false)});
  Server& s = *ts.server;
  // third is unusable, so only two engines are registered. engineNames puts the default first and
  // then the rest by name.
  ASSERT_EQ(s.defaultEngine(), "podman");
  EXPECT_EQ(s.engineNames(), (std::vector<std::string>{"podman", "appjail"}));
  EXPECT_EQ(s.engineCount(), 2u);
  // Three saved stacks: jail is recorded on appjail, plain on podman, and bare has no engine
  // recorded.
  for (const auto& [name, eng] : std::vector<std::pair<std::string, std::string>>{
           {"jail", "appjail"}, {"plain", "podman"}, {"bare", ""}}) {
    stack::Stack st;
    st.name = name;
    st.compose = "services: {}\n";
    ASSERT_TRUE(ts.manager->Save(st));
    if (!eng.empty()) {
      ASSERT_TRUE(ts.manager->SetEngine(name, eng));
    }
  }
  // Builds an unsaved stack whose only content is the recorded engine. An empty name leaves
  // `state` unset.
  auto onEngine = [](const std::string& eng) {
    stack::Stack st;
    if (!eng.empty()) {
      st.state = stack::State{};
      st.state->engine = eng;
    }
    return st;
  };

  struct StackCase {
    std::string recorded;
    engine::BackendPtr want;
  };
  for (const StackCase& c :
       std::vector<StackCase>{{"appjail", appjail}, {"podman", podman}, {"", podman}}) {
    EXPECT_EQ(s.backendFor(onEngine(c.recorded)), c.want) << "recorded " << c.recorded;
  }
  // An engine the host does not have: every operation says so.
  auto down = s.backendFor(onEngine("third"))->Down(Context::Background(), onEngine("third"));
  ASSERT_FALSE(down);
  EXPECT_TRUE(engine::IsUnavailable(down.error()));
  EXPECT_EQ(down.error().message(),
            "engine unavailable: engine \"third\" is not available on this host");

  struct RequestCase {
    std::string target;
    engine::BackendPtr want;
    std::string missing;
  };
  const std::string thirdMissing =
      "the third engine is not available on this host -- it is not installed, or it is turned "
      "off in Settings > Plugins";
  // A stack that exists beats the engine parameter. A stack that doesn't exist falls through to
  // `engine`. An unregistered `engine` falls back to the default and is reported by
  // namedEngineMissing.
  const std::vector<RequestCase> cases = {
      {"/api/networks", podman, ""},
      {"/api/networks?engine=appjail", appjail, ""},
      {"/api/networks?engine=podman", podman, ""},
      {"/api/networks?engine=third", podman, thirdMissing},
      {"/api/networks?stack=jail", appjail, ""},
      {"/api/networks?stack=jail&engine=podman", appjail, ""},
      {"/api/networks?stack=plain&engine=appjail", podman, ""},
      {"/api/networks?stack=bare&engine=appjail", podman, ""},
      {"/api/networks?stack=nosuch&engine=appjail", appjail, ""},
      {"/api/networks?stack=nosuch", podman, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = http::MakeRequest("GET", c.target);
    EXPECT_EQ(s.backendForRequest(r), c.want);
    EXPECT_EQ(s.namedEngineMissing(r), c.missing);
  }

  // The default decides for everything that names no engine.
  s.setDefaultEngine("appjail");
  EXPECT_EQ(s.backendFor(onEngine("")), appjail);
  EXPECT_EQ(s.backendForRequest(http::MakeRequest("GET", "/api/networks")), appjail);
  EXPECT_EQ(s.backendForRequest(http::MakeRequest("GET", "/api/networks?stack=bare")), appjail);
  EXPECT_EQ(s.backendForRequest(http::MakeRequest("GET", "/api/networks?stack=plain")), podman);
}

// Both engines are unusable, so engineNames is empty and the fallback runs: the env name first,
// then the settings name, then the first descriptor. An unknown env name like docker is skipped,
// so {"docker","appjail"} gives appjail.
TEST_F(EngineSelection, DoctorEnginesWithoutAnyEngine) {
  struct Case {
    std::string env, settings, want;
  };
  for (const auto& c : std::vector<Case>{{"", "", "podman"},
                                         {"appjail", "", "appjail"},
                                         {"", "appjail", "appjail"},
                                         {"docker", "appjail", "appjail"},
                                         {"podman", "appjail", "podman"}}) {
    // A new server for each case; QUORL_ENGINE can be set after construction because doctorEngines
    // reads it on every call.
    TestServer ts({fakeDescriptor("podman", false), fakeDescriptor("appjail", false)});
    ASSERT_TRUE(
        updateSettings(ts.root, [&](Settings& s) { s.defaultEngine = c.settings; }));
    ::setenv("QUORL_ENGINE", c.env.c_str(), 1);
    EXPECT_EQ(ts.server->doctorEngines(), std::vector<std::string>{c.want})
        << c.env << "/" << c.settings;
  }
}

// The availability lambda reads appjailThere by reference, so flipping it between calls makes
// appjail appear. The first call registers nothing and returns false.
TEST_F(EngineSelection, RegisterNewEnginesKeepsTheDefault) {
  bool appjailThere = false;
  engine::Descriptor appjail = fakeDescriptor("appjail", false);
  appjail.available = [&appjailThere] { return engine::Availability{appjailThere, "no", ""}; };
  TestServer ts({fakeDescriptor("podman", true), appjail});
  EXPECT_FALSE(ts.server->registerNewEngines());
  appjailThere = true;
  EXPECT_TRUE(ts.server->registerNewEngines());
  EXPECT_EQ(ts.server->engineCount(), 2u);
  // podman stays the default even after the rebuild and is written to settings, because
  // registerNewEngines pins the default before rebuilding.
  EXPECT_EQ(ts.server->defaultEngine(), "podman");
  EXPECT_EQ(loadSettings(ts.root).defaultEngine, "podman");
  EXPECT_NE(logs.back().find("engine: appjail now available (default podman)"), std::string::npos);
}

}  // namespace
}  // namespace quorl::daemon
