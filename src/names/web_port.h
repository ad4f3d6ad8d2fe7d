// The web page's port a stack declares: `web_port` of the x-quorl block
// of its compose text, written at install. Pure; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quorl::names {

// The environment's value of VAR for exactly "${VAR}" (empty when unset),
// else the text itself.
std::string FillVar(std::string_view text, const std::map<std::string, std::string>& env);

// web_port with "${VAR}" filled from env, as a port; 0 when absent, not a
// number, outside 1..65535 or the text cannot be read.
int WebPortHint(std::string_view compose, const std::map<std::string, std::string>& env);

}  // namespace quorl::names
