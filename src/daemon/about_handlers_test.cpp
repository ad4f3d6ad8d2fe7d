/*
 * Tests the about and plugins handlers by calling them directly on a TestServer and reading the
 * recorded reply. The about test checks each field of the record against the fake podman engine,
 * the test root and the running host. The plugin test switches homelab off and on, checks both the
 * reply and the settings file, and checks that an unknown name or a broken body is refused.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "daemon/server.h"
#include "daemon/settings.h"
#include "daemon/test_support.h"
#include "engine/platform.h"
#include "http/testing.h"

namespace quorl::daemon {
namespace {

using testing::fakeDescriptor;
using testing::TestServer;
using Json = nlohmann::json;

TEST(About, Record) {
  TestServer ts({fakeDescriptor("podman", true)}, {{"a", "A", "https://a", true}});
  auto r = http::MakeRequest("GET", "/api/about");
  http::ResponseRecorder w;
  ts.server->handleAbout(w, r);
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  auto j = Json::parse(w.body());
  EXPECT_EQ(j["version"], "0.4.3");
  EXPECT_EQ(j["engine"], "podman");
  // The running system, not the one the daemon was written for.
  EXPECT_EQ(j["os"], engine::Host().os);
  EXPECT_EQ(j["arch"], engine::Host().arch);
  EXPECT_EQ(j["quorlRoot"], ts.root);
  EXPECT_EQ(j["stacksDir"], ts.root + "/stacks");
  EXPECT_EQ(j["catalogs"], 1);
  EXPECT_EQ(j["mode"], "host");
  EXPECT_EQ(j["listen"], "127.0.0.1:0");
  // Only the part before the first dot is reported, so no dot may remain.
  EXPECT_EQ(j["hostname"].get<std::string>().find('.'), std::string::npos);
}

TEST(Plugins, SwitchOffAndOn) {
  TestServer ts;
  auto post = [&](const std::string& body) {
    auto r = http::MakeRequest("POST", "/api/plugins", body);
    http::ResponseRecorder w;
    ts.server->handlePlugins(w, r);
    return std::make_pair(w.code(), w.body());
  };
  EXPECT_EQ(post(R"({"name":"homelab","enabled":false})").second,
            "{\"enabled\":false,\"name\":\"homelab\"}\n");
  // A second switch-off still succeeds, and the list below still holds a single entry.
  EXPECT_EQ(post(R"({"name":"homelab","enabled":false})").first, 200);
  EXPECT_EQ(loadSettings(ts.root).disabledPlugins, std::vector<std::string>{"homelab"});
  EXPECT_FALSE(ts.server->pluginEnabled("homelab"));

  // A refused name must leave the settings file unchanged byte for byte.
  auto before = ReadFile(settingsPath(ts.root)).value();
  auto bad = post(R"({"name":"nope","enabled":true})");
  EXPECT_EQ(bad, std::make_pair(400, std::string("unknown plugin: nope\n")));
  EXPECT_EQ(ReadFile(settingsPath(ts.root)).value(), before);
  EXPECT_EQ(post("{").first, 400);

  EXPECT_EQ(post(R"({"name":"homelab","enabled":true})").first, 200);
  EXPECT_TRUE(ts.server->pluginEnabled("homelab"));
  EXPECT_TRUE(loadSettings(ts.root).disabledPlugins.empty());

  // The listing reflects the switch back on.
  auto r = http::MakeRequest("GET", "/api/plugins");
  http::ResponseRecorder w;
  ts.server->handlePlugins(w, r);
  auto j = Json::parse(w.body());
  ASSERT_EQ(j["plugins"].size(), 1u);
  EXPECT_EQ(j["plugins"][0]["label"], "Homelab");
  EXPECT_EQ(j["plugins"][0]["enabled"], true);
}

}  // namespace
}  // namespace quorl::daemon
