// The install plan: an install request in which every field the user may
// change already holds its default, for the install wizard and the
// command-line client to show, edit and post back. Computing it writes
// nothing and reserves nothing. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "install/request.h"

namespace quorl::manifest {
class Manifest;
}

namespace quorl::install {

// What the plan is made for.
struct PlanFor {
  std::string appID;
  std::string name;       // the user's own text, "" for none
  std::string stackName;  // the name an install would get now
  std::string engine;
  std::vector<std::string> locations;  // the offered app-data locations
  std::string appData;                 // the one chosen among them
};

// The request the plan proposes for the parsed manifest m, whose text is
// manifestText: the name (the user's, else the stack name), the app, the
// engine, the app-data location and each variable's default (path
// variables under the app-data location, secrets left to be made up,
// booleans as the texts the app stores).
Request MakePlan(const manifest::Manifest& m, std::string manifestText, const PlanFor& p);

// The plan as JSON (the request's keys, those marked omitted when empty left
// out when empty; "values" always present), with a final line end.
std::string EncodePlan(const Request& plan);

// The fallback folder of a path variable: the app data, the stack name and a
// word made from the variable's name (CONFIG_PATH -> config, else "data").
std::string pathHintFor(std::string_view name, std::string_view appData, std::string_view stack);
// The default folder of a path variable: its manifest default moved from
// any base's "<base>/<app id>" to the app data's "<stack>"; the hint when it
// has no default; other defaults as they are.
std::string defaultPathFor(std::string_view def, std::string_view appID,
                           const std::vector<std::string>& locations, std::string_view appData,
                           std::string_view stack, std::string_view hint);

}  // namespace quorl::install
