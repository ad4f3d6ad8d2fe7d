/*
 * Checks that stackToJson keeps members in order, nests the state as StateToJson renders it, and
 * leaves out only the director, which is the one optional member left empty here.
 */
#include "daemon/stack_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorl::daemon {
namespace {

TEST(StackJson, MembersInOrderAndOmittedWhenEmpty) {
  stack::Stack s;
  s.name = "web";
  s.display_name = "web";
  s.dir = "/stacks/web";
  s.compose = "services:\n  web: {}\n";
  s.env = "A=1\n";
  s.makejail = "INCLUDE x\n";
  s.icon = "icon.png";
  s.state = stack::State{};
  s.state->desired_state = "stopped";
  auto j = stackToJson(s);
  EXPECT_EQ(j["displayName"], "web");
  EXPECT_EQ(j["makejail"], "INCLUDE x\n");
  EXPECT_FALSE(j.contains("director"));
  EXPECT_EQ(j["state"]["desired_state"], "stopped");
  std::vector<std::string> keys;
  // items() on an ordered_json yields keys in insertion order, which the order comparison below
  // relies on.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "displayName", "dir", "compose", "env",
                                            "makejail", "icon", "state"}));
}

}  // namespace
}  // namespace quorl::daemon
