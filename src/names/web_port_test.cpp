/*
 * Table test of WebPortHint with env holding WEB_PORT=8096 and BAD=http. A filled reference and a
 * plain number are read, while an unset variable, a non-numeric value, 70000, a block without
 * web_port, a compose without the block and unparseable YAML all give 0.
 */
#include "names/web_port.h"

#include <gtest/gtest.h>

namespace quorl::names {
namespace {

TEST(WebPortHint, ReadsTheDeclaredPortWithItsVariableFilled) {
  const std::map<std::string, std::string> env = {{"WEB_PORT", "8096"}, {"BAD", "http"}};
  struct Case {
    std::string compose;
    int want;
  };
  const Case cases[] = {
      {"services: {}\nx-quorl:\n  web_port: \"${WEB_PORT}\"\n", 8096},
      {"services: {}\nx-quorl:\n  web_port: 3000\n", 3000},
      {"services: {}\nx-quorl:\n  web_port: \"${MISSING}\"\n", 0},
      {"services: {}\nx-quorl:\n  web_port: \"${BAD}\"\n", 0},
      {"services: {}\nx-quorl:\n  web_port: 70000\n", 0},
      {"services: {}\nx-quorl:\n  web_https: true\n", 0},
      {"services: {}\n", 0},
      {"x-quorl: [\n", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(WebPortHint(c.compose, env), c.want) << c.compose;
}

}  // namespace
}  // namespace quorl::names
