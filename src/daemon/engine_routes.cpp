// The engine routes: list the compiled-in engines with what this host makes
// of them, choose the default, turn an engine on or off, and install the
// host packages of a missing one.
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/log.h"
#include "daemon/json_body.h"
#include "daemon/server.h"
#include "daemon/settings.h"
#include "engine/host.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"

namespace quorl::daemon {

namespace {

// The longest an engine package install may run, counted from the request even if the client
// leaves.
constexpr auto kInstallLimit = std::chrono::seconds(300);

const engine::Descriptor* findDescriptor(const std::vector<engine::Descriptor>& ds,
                                         const std::string& name) {
  for (const auto& d : ds) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// One engine as GET /api/engine lists it; keys in their fixed order.
nlohmann::ordered_json engineInfo(const engine::Descriptor& d,
                                  const std::optional<engine::BackendPtr>& registered,
                                  const std::string& defaultName, bool onHost) {
  // A descriptor without a probe counts as a default-constructed Availability.
  engine::Availability a = d.available ? d.available() : engine::Availability{};
  nlohmann::ordered_json j;
  j["name"] = d.name;
  if (!d.description.empty()) j["description"] = d.description;
  j["default"] = d.name == defaultName;
  j["available"] = a.usable;
  j["enabled"] = registered.has_value();
  if (!a.reason.empty()) j["reason"] = a.reason;
  // A warning is shown only for a usable engine, and canInstall only for an unusable one when the
  // daemon runs on the host and a package is named.
  if (a.usable && !a.warning.empty()) j["warning"] = a.warning;
  if (!a.usable && onHost && !d.package.empty()) j["canInstall"] = true;
  // Restart capabilities come from the registered backend, so they are listed only for enabled
  // engines.
  if (registered) {
    engine::Capabilities caps = (*registered)->Capabilities();
    if (!caps.restartPolicies.empty()) j["restartPolicies"] = caps.restartPolicies;
    if (caps.restartOnExit) j["restartOnExit"] = true;
  }
  return j;
}

}  // namespace

std::vector<std::string> Server::stacksOnEngine(const std::string& engine) const {
  std::vector<std::string> labels;
  auto listed = manager_->List();
  if (!listed) return labels;
  for (const stack::Stack& st : *listed) {
    if (!st.state || st.state->engine != engine) continue;
    // A display name that differs from the stack name is shown with the name, e.g. "Media
    // (media)"; otherwise only the name is used.
    if (!st.display_name.empty() && st.display_name != st.name) {
      labels.push_back(st.display_name + " (" + st.name + ")");
    } else {
      labels.push_back(st.name);
    }
  }
  return labels;
}

void Server::handleEngine(http::ResponseWriter& w, http::Request& r) {
  // POST sets the default engine; any other method lists the engines.
  if (r.method() == "POST") {
    auto body = readJSONObject(r);
    std::optional<std::string> name;
    if (body) name = jsonText(*body, "default");
    if (!name) {
      http::Error(w, "invalid JSON payload", 400);
      return;
    }
    // Only a registered backend can become the default.
    if (!backend(*name)) {
      http::Error(w, "engine not available: " + *name, 400);
      return;
    }
    // Settings are written before the in-memory default changes, so a failed write leaves the
    // default as it was.
    if (auto st = updateSettings(quorlRoot(), [&](Settings& s) { s.defaultEngine = *name; }); !st) {
      http::Error(w, "persist: " + st.error().message(), 500);
      return;
    }
    setDefaultEngine(*name);
    writeJSON(w, nlohmann::ordered_json{{"default", *name}});
    return;
  }
  const bool onHost = doctor().HostMode() == doctor::kHostMode;
  std::string def = defaultEngine();
  // A default with no registered backend is reported as "".
  if (!backend(def)) def.clear();
  nlohmann::ordered_json engines = nlohmann::ordered_json::array();
  for (const auto& d : descriptors())
    engines.push_back(engineInfo(d, backend(d.name), def, onHost));
  writeJSON(w,
            nlohmann::ordered_json{
                {"default", def}, {"engines", std::move(engines)}, {"jailed", engine::Jailed()}});
}

void Server::handleEngineToggle(http::ResponseWriter& w, http::Request& r) {
  auto body = readJSONObject(r);
  std::optional<std::string> name;
  std::optional<bool> enabled;
  if (body) {
    name = jsonText(*body, "name");
    enabled = jsonBool(*body, "enabled");
  }
  if (!name || !enabled) {
    http::Error(w, "invalid JSON payload", 400);
    return;
  }
  const engine::Descriptor* d = findDescriptor(descriptors(), *name);
  if (d == nullptr) {
    http::Error(w, "unknown engine: " + *name, 400);
    return;
  }
  if (*enabled) {
    // Enabling needs a probe that answers usable; an engine with no probe cannot be enabled.
    if (!d->available || !d->available().usable) {
      http::Error(w, "engine not available on this host: " + *name, 409);
      return;
    }
    pinDefaultEngine();
  } else {
    // Disabling is refused while any stored stack names this engine, and the reply lists those
    // stacks.
    if (std::vector<std::string> on = stacksOnEngine(*name); !on.empty()) {
      writeJSON(w,
                nlohmann::ordered_json{{"error", "Can't disable " + *name +
                                                     " while stacks run on it. Move or delete "
                                                     "them first."},
                                       {"stacks", on}},
                409);
      return;
    }
    // Only a registered engine counts toward this check, so an engine that is not registered can
    // always be disabled.
    if (backend(*name) && engineCount() <= 1) {
      http::Error(w, "can't disable the only enabled engine", 409);
      return;
    }
  }
  auto st = updateSettings(quorlRoot(), [&](Settings& s) {
    // Erasing first keeps the name from appearing twice after repeated disables and removes it
    // when the engine is enabled; disabling the default clears the default.
    std::erase(s.disabledEngines, *name);
    if (!*enabled) {
      s.disabledEngines.push_back(*name);
      if (s.defaultEngine == *name) s.defaultEngine.clear();
    }
  });
  if (!st) {
    http::Error(w, "persist: " + st.error().message(), 500);
    return;
  }
  // Backends are rebuilt from the new settings before the default is pinned again and reported.
  rebuildBackends();
  pinDefaultEngine();
  writeJSON(w, nlohmann::ordered_json{{"default", defaultEngine()}, {"status", "ok"}});
}

void Server::handleEngineInstall(http::ResponseWriter& w, http::Request& r) {
  if (doctor().HostMode() != doctor::kHostMode) {
    http::Error(w, "engines can only be installed when quorld runs on the host", 409);
    return;
  }
  auto body = readJSONObject(r);
  std::optional<std::string> name;
  if (body) name = jsonText(*body, "name");
  if (!name) {
    http::Error(w, "invalid JSON payload", 400);
    return;
  }
  const engine::Descriptor* d = findDescriptor(descriptors(), *name);
  if (d == nullptr || d->package.empty()) {
    http::Error(w, "unknown engine: " + *name, 400);
    return;
  }
  // The install goes on when the client leaves, up to its own limit.
  ContextPtr ctx = Context::WithTimeout(Context::Background(), kInstallLimit, clock_);
  pinDefaultEngine();
  StringWriter out;
  auto installed = doctor().PkgInstall(ctx, out, d->package);
  // Cancelling ends the context once the install has returned.
  ctx->Cancel();
  if (!installed) {
    http::Error(w, installed.error().message() + "\n" + out.str(), 500);
    return;
  }
  // A restart is needed only when the install registered no new engine and this one is still not
  // registered.
  bool added = registerNewEngines();
  bool restartRequired = !added && !backend(*name);
  writeJSON(w,
            nlohmann::ordered_json{{"restartRequired", restartRequired}, {"status", "installed"}});
}

}  // namespace quorl::daemon
