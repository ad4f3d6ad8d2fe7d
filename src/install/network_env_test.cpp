/*
 * Table tests of the network helpers. att() builds a bare attachment of a network and a service.
 * The bridge test mixes services that are on the bridge only, on the bridge plus another network,
 * or on another network only. The hostname table covers host mode, rewritten and appended lines,
 * blank and final-newline handling, commented assignments and jail names.
 */
#include "install/network_env.h"

#include <gtest/gtest.h>

namespace quorl::install {
namespace {

compose::Attachment att(std::string network, std::string service) {
  compose::Attachment a;
  a.Network = std::move(network);
  a.Service = std::move(service);
  return a;
}

TEST(BridgeMixUnsupported, OnlyAppjailServicesOnBridgeAndMore) {
  // web and app are on bridge and lan, db on bridge alone, so only app and web are named.
  const std::vector<compose::Attachment> mixed = {att("bridge", "web"), att("lan", "web"),
                                                  att("bridge", "db"), att("bridge", "app"),
                                                  att("lan", "app")};
  EXPECT_EQ(bridgeMixUnsupported("appjail", mixed),
            "on AppJail, app, web can be on the built-in bridge or on networks, not both at once");
  EXPECT_EQ(bridgeMixUnsupported("podman", mixed), "");
  // db is only on bridge and web is only on lan, so no service mixes the two.
  EXPECT_EQ(bridgeMixUnsupported("appjail", {att("bridge", "db"), att("lan", "web")}), "");
}

TEST(RewriteHostnames, Table) {
  // Maps a service to the variable that carries its host name.
  const std::map<std::string, std::string> hostnames{{"db", "DB_HOST"}, {"web", "WEB_HOST"}};
  auto same = [](const std::string& s) { return s; };
  // Stands in for hostOf on AppJail, where a service is reached by its jail name.
  auto jail = [](const std::string& s) { return jailName("my-app", s); };
  struct Case {
    std::string what;
    std::string env;
    std::vector<compose::Attachment> atts;
    std::map<std::string, std::string> modes;
    std::function<std::string(const std::string&)> hostOf;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"db on the default network only", "A=1\n", {}, {}, same, "A=1\n"},
      {"db attached but in host mode",
       "A=1\n",
       {att("lan", "db")},
       {{"db", "host"}},
       same,
       "A=1\n"},
      {"existing line rewritten",
       "DB_HOST = old\nA=1\n",
       {att("lan", "db")},
       {},
       same,
       "DB_HOST=db\nA=1\n"},
      {"jail name on AppJail", "", {att("lan", "db")}, {}, jail, "DB_HOST=my_app_db\n"},
      {"trailing blank lines dropped before appending",
       "A=1\n\n\n",
       {att("lan", "web"), att("lan", "db")},
       {},
       same,
       "A=1\nDB_HOST=db\nWEB_HOST=web\n"},
      {"no final newline kept when nothing is added",
       "DB_HOST=x",
       {att("lan", "db")},
       {},
       same,
       "DB_HOST=db"},
      {"commented assignment left, variable appended",
       "# DB_HOST=x\n",
       {att("lan", "db")},
       {},
       same,
       "# DB_HOST=x\nDB_HOST=db\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewriteHostnames(c.env, hostnames, c.atts, c.modes, c.hostOf), c.want) << c.what;
  }
  // With no host-name variables the text is returned as it was, still without a final newline.
  EXPECT_EQ(rewriteHostnames("A=1", {}, {att("lan", "db")}, {}, same), "A=1");
}

}  // namespace
}  // namespace quorl::install
