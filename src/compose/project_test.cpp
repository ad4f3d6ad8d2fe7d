/*
 * Checks that ReadProject, which parses once, gives the same services and network attachments as
 * each standalone reader, across three inline texts and every .yml/.yaml fixture found on disk. It
 * also checks how the project names networks on the engine and which aliases it records. The
 * fixture lists are sorted, so documents are always visited in the same order.
 */
#include "compose/project.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorl::compose {
namespace {

std::string readFile(const std::filesystem::path& p) {
  // Binary mode keeps the file's bytes as they are, line endings included.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The YAML module's fixtures and, when they sit next to the clone, real
// compose files of other projects.
std::vector<std::pair<std::string, std::string>> documents() {
  std::vector<std::pair<std::string, std::string>> docs = {
      {"networks and variables",
       "services:\n  web:\n    image: nginx:${TAG:-1}\n    networks:\n      lan0:\n"
       "        ipv4_address: 10.0.0.5\n      default:\n  db:\n    image: postgres\n"
       "    networks: [lan0, default]\n    depends_on: [web]\nnetworks:\n  lan0: {}\n"},
      {"not YAML", "services: [unclosed"},
      {"no services", "volumes: {}\n"},
  };
  // The QUORL_SOURCE_DIR environment variable, when set, replaces the build-time source directory
  // as the root for fixtures.
  const char* src = std::getenv("QUORL_SOURCE_DIR");
  std::filesystem::path root = src ? src : COMPOSE_SOURCE_DIR;
  for (const auto& dir :
       {root / "src" / "yaml" / "testdata", root / ".." / "shared" / "corpus" / "compose"}) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    // The error_code overload yields no entries for a missing directory instead of throwing, so an
    // absent corpus is simply skipped.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      auto ext = e.path().extension();
      if (ext == ".yml" || ext == ".yaml") files.push_back(e.path());
    }
    // Directory iteration order is unspecified; sorting fixes it.
    std::sort(files.begin(), files.end());
    for (const auto& p : files) docs.emplace_back(p.filename().string(), readFile(p));
  }
  return docs;
}

TEST(Project, OneReadingGivesWhatEachReaderGives) {
  Env env = {{"TAG", "2"}, {"POSTGRES_PASSWORD", "x"}};
  int withServices = 0;
  for (const auto& [name, text] : documents()) {
    auto p = ReadProject(text, env);
    EXPECT_EQ(p.Services, ParseServices(text, env)) << name;
    EXPECT_EQ(p.Attachments, ServiceAttachments(text)) << name;
    EXPECT_EQ(p.Shared, AttachedNetworks(text)) << name;
    withServices += !p.Services.empty();
  }
  // Only the first inline text has services, so at least one fixture with services must be found
  // for the comparison to mean anything.
  EXPECT_GE(withServices, 2);
  auto p = ReadProject(documents()[0].second, env);
  EXPECT_EQ(p.ServiceNames(), (std::vector<std::string>{"web", "db"}));
  // TAG=2 replaces the `${TAG:-1}` default.
  EXPECT_EQ(p.Services[0].Image, "nginx:2");
  // `db` depends on `web`, so web's dependents add db.
  EXPECT_EQ(WithDependents(p.Services, {"web"}), (std::vector<std::string>{"web", "db"}));
}

TEST(Project, EngineNamesAndAliasesOfNetworks) {
  auto p = ReadProject(R"(services:
  app:
    image: x
    networks:
      front: {aliases: [web, www]}
      lan:
      default:
networks:
  default:
  front: {}
  lan: {external: true}
  named: {name: shared}
  extnamed: {external: {name: outside}}
  off: {external: false}
)");
  struct Case {
    const char* network;
    const char* engine;
  } cases[] = {
      {"bridge", "shop_default"}, {"front", "shop_front"},     {"lan", "lan"},
      {"named", "shared"},        {"extnamed", "outside"},     {"off", "shop_off"},
  };
  // "lan" is external and keeps its key, "named" and "extnamed" use their given names, and "off"
  // is not external, so it is prefixed like "front".
  for (const auto& c : cases) EXPECT_EQ(p.EngineNetwork(c.network, "shop"), c.engine) << c.network;
  // Only `front` lists aliases; `lan` and `default` add no entry.
  EXPECT_EQ(p.Aliases, (decltype(p.Aliases){{"app", {{"front", {"web", "www"}}}}}));
}

}  // namespace
}  // namespace quorl::compose
