// The settings routes of first-run setup and of new installs: whether setup
// is done (with the built-in catalog the wizard offers), the install wizard's
// detail level and each engine's default restart policy. The values and
// their rules live in src/updates; these handlers decode, call and reply.
#include <nlohmann/json.hpp>

#include "daemon/json_body.h"
#include "daemon/server.h"
#include "daemon/settings.h"
#include "daemon/startup.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"
#include "updates/restart_choice.h"
#include "updates/user_settings.h"

namespace quorl::daemon {
namespace {

using OJson = nlohmann::ordered_json;

// Returns true when the method is one of ok. Otherwise it has already replied 405, so the caller
// just returns.
bool methodIs(http::ResponseWriter& w, http::Request& r,
              std::initializer_list<std::string_view> ok) {
  for (auto m : ok) {
    if (r.method() == m) return true;
  }
  http::Error(w, "method not allowed", 405);
  return false;
}

// A whole-number member: 0 when absent or null, nullopt when of another type.
std::optional<std::int64_t> jsonInt(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* m = jsonMember(j, key);
  // Absent reads as 0 so a POST without detail still reaches the range check. For example, {} is
  // answered "detail must be 1, 2 or 3", not "invalid JSON payload".
  if (m == nullptr || m->is_null()) return 0;
  if (!m->is_number_integer()) return std::nullopt;
  return m->get<std::int64_t>();
}

// Save failures reply 500 with a "persist: " prefix, apart from the 400s for bad input.
void persistFailed(http::ResponseWriter& w, const Error& e) {
  http::Error(w, "persist: " + e.message(), 500);
}

}  // namespace

void Server::handleSetupState(http::ResponseWriter& w, http::Request& r) {
  if (!methodIs(w, r, {"GET", "POST"})) return;
  if (r.method() == "GET") {
    const auto builtin = builtinSources();
    OJson out;
    // The wizard offers the first built-in source; defaultCatalogName takes its id, not a name.
    // With no built-in sources both fields are empty strings.
    out["defaultCatalog"] = builtin.empty() ? "" : builtin.front().url;
    out["defaultCatalogName"] = builtin.empty() ? "" : builtin.front().id;
    // A missing or unparseable file loads as empty settings, so done reads false instead of the
    // request failing.
    out["done"] = loadSettings(quorlRoot()).setupDone;
    writeJSON(w, out);
    return;
  }
  auto body = readJSONObject(r);
  // A body that is not an object, or whose done is not a boolean, gets 400. Only setupDone
  // changes; other settings come through the load unchanged.
  auto done = body ? jsonBool(*body, "done") : std::nullopt;
  if (!done) {
    http::Error(w, "invalid JSON payload", 400);
    return;
  }
  if (auto st = updateSettings(quorlRoot(), [&](Settings& s) { s.setupDone = *done; }); !st) {
    persistFailed(w, st.error());
    return;
  }
  writeJSON(w, OJson{{"done", *done}});
}

void Server::handleWizardSettings(http::ResponseWriter& w, http::Request& r) {
  if (!methodIs(w, r, {"GET", "POST"})) return;
  if (r.method() == "GET") {
    writeJSON(w,
              OJson{{"detail", updates::WizardDetailOf(loadSettings(quorlRoot()).wizardDetail)}});
    return;
  }
  auto body = readJSONObject(r);
  auto detail = body ? jsonInt(*body, "detail") : std::nullopt;
  if (!detail) {
    http::Error(w, "invalid JSON payload", 400);
    return;
  }
  // The type is checked first, giving "invalid JSON payload"; the range check then replies with
  // its own message.
  if (auto st = updates::CheckWizardDetail(*detail); !st) {
    http::Error(w, st.error().message(), 400);
    return;
  }
  if (auto st = updateSettings(quorlRoot(), [&](Settings& s) { s.wizardDetail = *detail; }); !st) {
    persistFailed(w, st.error());
    return;
  }
  writeJSON(w, OJson{{"detail", *detail}});
}

void Server::handleRestartSettings(http::ResponseWriter& w, http::Request& r) {
  if (!methodIs(w, r, {"GET", "POST"})) return;
  // After storing, POST falls through to the GET reply, so it answers with every engine's
  // effective default.
  if (r.method() == "POST") {
    auto body = readJSONObject(r);
    std::optional<std::string> name, policy;
    std::optional<std::int64_t> retries;
    if (body) {
      name = jsonText(*body, "engine");
      policy = jsonText(*body, "policy");
      retries = jsonInt(*body, "retries");
    }
    if (!name || !policy || !retries) {
      http::Error(w, "invalid JSON payload", 400);
      return;
    }
    auto b = backend(*name);
    if (!b) {
      http::Error(w, "no engine " + *name, 400);
      return;
    }
    // The policy is checked against this engine's restartPolicies. String() gives the stored form:
    // on-failure with 3 retries gives "on-failure:3", while always with retries 3 gives "always",
    // since the count belongs to on-failure only.
    auto checked = updates::checkRestart((*b)->Capabilities(), compose::Restart{*policy, *retries});
    if (!checked) {
      http::Error(w, checked.error().message(), 400);
      return;
    }
    auto st = updateSettings(quorlRoot(),
                             [&](Settings& s) { s.defaultRestartFor[*name] = checked->String(); });
    if (!st) {
      persistFailed(w, st.error());
      return;
    }
  }
  // Every engine with a backend here, in the order of the compiled-in engines.
  std::vector<std::pair<std::string, engine::Capabilities>> engines;
  // Engines without a backend are left out. ordered_json keeps the descriptor order in the reply.
  for (const auto& d : descriptors()) {
    if (auto b = backend(d.name)) engines.emplace_back(d.name, (*b)->Capabilities());
  }
  OJson out = OJson::object();
  auto defaults = updates::RestartDefaults(loadSettings(quorlRoot()).defaultRestartFor, engines);
  for (const auto& [name, caps] : engines) {
    auto it = defaults.find(name);
    // An engine with no default in the result gets no entry.
    if (it == defaults.end()) continue;
    OJson one;
    one["policy"] = it->second.Policy;
    // retries is written only when positive.
    if (it->second.Retries > 0) one["retries"] = it->second.Retries;
    out[name] = one;
  }
  writeJSON(w, out);
}

}  // namespace quorl::daemon
