// The login hint of a stack installed from a catalog: the first-login user
// and password its manifest names, with references to the stack's
// environment filled in. Pure functions; any thread.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace quorl::daemon {

struct StackLoginView {
  std::string user;
  std::string password;
  bool isDefault = false;  // the password is written in the manifest itself
  std::string note;
};

// {"user","password","default","note"}, each left out when empty or false.
nlohmann::ordered_json toJson(const StackLoginView& v);

// The hint from the manifest's login texts: a text "${NAME}" is replaced by
// the environment's NAME (empty when absent), any other is used as written.
// No hint when the password is a reference whose value is empty.
std::optional<StackLoginView> resolveLogin(const std::string& user, const std::string& password,
                                           const std::string& note,
                                           const std::map<std::string, std::string>& env);

}  // namespace quorl::daemon
