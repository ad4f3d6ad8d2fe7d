// Secret values changed from the stack editor: an app and its database are
// set up once with their secrets, so a later change of such a value in the
// stack's environment file usually locks the app out. The install records a
// sum per secret; these functions fill in missing sums from the values before
// a save and tell which secrets a save changed. Plain functions; any thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::install {

// The variables of type "secret" of the app's manifest text once the stack's
// recorded choices are applied with its environment (an error of the choices
// is ignored); none when the text is not a manifest.
std::set<std::string> secretVarsOf(std::string_view manifestText,
                                   const std::map<std::string, std::string>& choices,
                                   const std::map<std::string, std::string>& env);

// A copy of stored to which every name without a stored sum whose value in
// before is not empty adds secretSum of that value. Stored sums stay.
std::map<std::string, std::string> secretBaseline(const std::map<std::string, std::string>& stored,
                                                  const std::map<std::string, std::string>& before,
                                                  const std::set<std::string>& names);

// For every name whose sum differs from the sum of its value in env (a
// missing value counts as empty), sorted by name, the warning
// "<NAME> changed: the app and its database ..."; none when the stack has no
// containers.
std::vector<std::string> secretChangeWarnings(const std::map<std::string, std::string>& sums,
                                              const std::map<std::string, std::string>& env,
                                              const std::set<std::string>& names,
                                              bool hasContainers);

}  // namespace quorl::install
