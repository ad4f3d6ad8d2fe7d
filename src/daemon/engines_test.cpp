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

TEST_F(EngineSelection, BackendForStackAndRequest) {
  auto podman = engine::Unavailable("podman-fake");
  TestServer ts({fakeDescriptor("podman", true, podman), fakeDescriptor("appjail", false)});
  Server& s = *ts.server;

  // A stack without a recorded engine (a folder made by hand while the daemon
  // runs) runs on the default engine, not on the no-engine placeholder.
  stack::Stack noState;
  EXPECT_EQ(s.backendFor(noState), podman);

  stack::Stack jailed;
  jailed.state = stack::State{};
  jailed.state->engine = "appjail";
  auto down = s.backendFor(jailed)->Down(Context::Background(), jailed);
  ASSERT_FALSE(down);
  EXPECT_TRUE(engine::IsUnavailable(down.error()));
  EXPECT_EQ(down.error().message(), "engine unavailable: engine \"appjail\" is not available on this host");

  stack::Stack onPodman;
  onPodman.state = stack::State{};
  onPodman.state->engine = "podman";
  EXPECT_EQ(s.backendFor(onPodman), podman);

  struct Case {
    std::string target;
    bool wantPodman;
    std::string missing;
  };
  std::vector<Case> cases = {
      {"/api/networks", true, ""},
      {"/api/networks?engine=podman", true, ""},
      {"/api/networks?engine=appjail", true,
       "the appjail engine is not available on this host -- it is not installed, or it is "
       "turned off in Settings > Plugins"},
      {"/api/networks?engine=appjail&stack=web", true, ""},
      {"/api/networks?stack=nosuch", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = http::MakeRequest("GET", c.target);
    EXPECT_EQ(s.backendForRequest(r) == podman, c.wantPodman);
    EXPECT_EQ(s.namedEngineMissing(r), c.missing);
  }
  EXPECT_EQ(s.engineNames(), std::vector<std::string>{"podman"});
  EXPECT_EQ(s.engineCount(), 1u);
}

TEST_F(EngineSelection, DoctorEnginesWithoutAnyEngine) {
  struct Case {
    std::string env, settings, want;
  };
  for (const auto& c : std::vector<Case>{{"", "", "podman"},
                                         {"appjail", "", "appjail"},
                                         {"", "appjail", "appjail"},
                                         {"docker", "appjail", "appjail"},
                                         {"podman", "appjail", "podman"}}) {
    TestServer ts({fakeDescriptor("podman", false), fakeDescriptor("appjail", false)});
    ASSERT_TRUE(
        updateSettings(ts.root, [&](Settings& s) { s.defaultEngine = c.settings; }));
    ::setenv("QUORL_ENGINE", c.env.c_str(), 1);
    EXPECT_EQ(ts.server->doctorEngines(), std::vector<std::string>{c.want})
        << c.env << "/" << c.settings;
  }
}

TEST_F(EngineSelection, RegisterNewEnginesKeepsTheDefault) {
  bool appjailThere = false;
  engine::Descriptor appjail = fakeDescriptor("appjail", false);
  appjail.available = [&appjailThere] { return engine::Availability{appjailThere, "no", ""}; };
  TestServer ts({fakeDescriptor("podman", true), appjail});
  EXPECT_FALSE(ts.server->registerNewEngines());
  appjailThere = true;
  EXPECT_TRUE(ts.server->registerNewEngines());
  EXPECT_EQ(ts.server->engineCount(), 2u);
  EXPECT_EQ(ts.server->defaultEngine(), "podman");
  EXPECT_EQ(loadSettings(ts.root).defaultEngine, "podman");
  EXPECT_NE(logs.back().find("engine: appjail now available (default podman)"), std::string::npos);
}

}  // namespace
}  // namespace quorl::daemon
