// Engine selection: the registered backends, the default engine, and the
// backend each caller needs.
#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "daemon/server.h"
#include "daemon/settings.h"
#include "engine/unavailable.h"
#include "http/request.h"

namespace quorl::daemon {
namespace {

// An unset variable and an empty one both give "", so callers treat them the same.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// Descriptors are probed in order. An unusable or disabled engine is logged and skipped. Every
// other engine gets a new backend, and the first one registered becomes the fallback default.
BackendSet buildBackends(const std::string& dataRoot,
                         const std::vector<engine::Descriptor>& descriptors,
                         const std::string& envEngine) {
  Settings settings = loadSettings(dataRoot);
  BackendSet out;
  for (const auto& d : descriptors) {
    engine::Availability a = d.available ? d.available() : engine::Availability{};
    if (!a.usable) {
      Logf("engine: {} unavailable ({})", d.name, a.reason);
      continue;
    }
    if (contains(settings.disabledEngines, d.name)) {
      Logf("engine: {} available but disabled (Plugins)", d.name);
      continue;
    }
    out.backends[d.name] = d.newBackend();
    if (!a.warning.empty()) {
      Logf("engine: {} available ({})", d.name, a.warning);
    } else {
      Logf("engine: {} available", d.name);
    }
    if (out.defEngine.empty()) out.defEngine = d.name;
  }
  // The settings default is applied before the env name, so env wins. Either applies only if
  // registered: with both registered, settings appjail and env podman give podman, while an
  // unknown or disabled name is ignored.
  for (const std::string& named : {settings.defaultEngine, envEngine}) {
    if (!named.empty() && out.backends.contains(named)) out.defEngine = named;
  }
  return out;
}

// Returns a copy taken under the shared lock, so callers can iterate without holding mu_.
BackendSet Server::snapshot() const {
  std::shared_lock lock(mu_);
  return backends_;
}

std::optional<engine::BackendPtr> Server::backend(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = backends_.backends.find(name);
  if (it == backends_.backends.end()) return std::nullopt;
  return it->second;
}

// An engine that is recorded but not registered gets an Unavailable backend, whose operations fail
// instead of running on another engine.
engine::BackendPtr Server::backendFor(const stack::Stack& st) const {
  std::string name = st.EngineName();
  // A stack without a recorded engine (a folder made by hand while the
  // daemon runs) runs on the default engine; its first operation records it.
  if (name.empty()) return primaryBackend();
  if (auto b = backend(name)) return *b;
  return engine::Unavailable(name);
}

std::string Server::defaultEngine() const {
  std::shared_lock lock(mu_);
  return backends_.defEngine;
}

void Server::setDefaultEngine(const std::string& name) {
  std::unique_lock lock(mu_);
  backends_.defEngine = name;
}

// With no registered default, and after a failed lookup, the result is an Unavailable backend with
// an empty name.
engine::BackendPtr Server::primaryBackend() const {
  if (auto b = backend(defaultEngine())) return *b;
  return engine::Unavailable("");
}

// Precedence: an existing stack (with its saved state loaded so its recorded engine counts), then
// a registered `engine` parameter, then the default. A missing stack or an unknown engine falls
// through.
engine::BackendPtr Server::backendForRequest(const http::Request& r) const {
  std::string stackName = r.query().Get("stack");
  if (!stackName.empty()) {
    if (auto st = manager_->Get(stackName)) {
      if (auto state = manager_->LoadState(stackName); state && *state) st->state = **state;
      return backendFor(*st);
    }
  }
  std::string eng = r.query().Get("engine");
  if (!eng.empty()) {
    if (auto b = backend(eng)) return *b;
  }
  return primaryBackend();
}

std::string Server::namedEngineMissing(const http::Request& r) const {
  // A stack parameter overrides `engine` in backendForRequest, so nothing is reported missing
  // then.
  if (!r.query().Has("engine") || r.query().Has("stack")) return "";
  std::string eng = r.query().Get("engine");
  if (backend(eng)) return "";
  return "the " + eng +
         " engine is not available on this host -- it is not installed, or it is turned off "
         "in Settings > Plugins";
}

// Prefers the default engine when it supports remote volumes; otherwise it takes the first
// supporting engine by name.
std::optional<engine::BackendPtr> Server::remoteVolumeBackend() const {
  BackendSet set = snapshot();
  if (auto it = set.backends.find(set.defEngine);
      it != set.backends.end() && it->second->Capabilities().remoteVolumes) {
    return it->second;
  }
  for (const auto& [name, b] : set.backends) {
    if (b->Capabilities().remoteVolumes) return b;
  }
  return std::nullopt;
}

std::size_t Server::engineCount() const {
  std::shared_lock lock(mu_);
  return backends_.backends.size();
}

std::vector<std::string> Server::engineNames() const {
  BackendSet set = snapshot();
  std::vector<std::string> out;
  if (set.backends.contains(set.defEngine)) out.push_back(set.defEngine);
  for (const auto& [name, b] : set.backends) {  // std::map: sorted by name
    if (name != set.defEngine) out.push_back(name);
  }
  return out;
}

// Builds outside the lock, so probing availability and reading settings don't block readers. Only
// the swap is exclusive.
void Server::rebuildBackends() {
  BackendSet fresh = buildBackends(config_.dataRoot, config_.descriptors, envValue("QUORL_ENGINE"));
  std::unique_lock lock(mu_);
  backends_ = std::move(fresh);
}

// Only engines not yet registered and not disabled are probed. The current default is pinned to
// settings before rebuilding; otherwise an engine earlier in descriptor order could become the new
// first-registered default.
bool Server::registerNewEngines() {
  Settings settings = loadSettings(config_.dataRoot);
  std::vector<std::string> added;
  for (const auto& d : config_.descriptors) {
    if (backend(d.name) || contains(settings.disabledEngines, d.name)) continue;
    if (d.available && d.available().usable) added.push_back(d.name);
  }
  if (added.empty()) return false;
  pinDefaultEngine();
  rebuildBackends();
  Logf("engine: {} now available (default {})", Join(added, ", "), defaultEngine());
  return true;
}

// With no engine registered, the fallback order is a known QUORL_ENGINE, then a known settings
// default, then the first descriptor. For example, env docker and settings appjail give appjail.
std::vector<std::string> Server::doctorEngines() const {
  std::vector<std::string> names = engineNames();
  if (!names.empty()) return names;
  auto known = [this](const std::string& n) {
    return std::any_of(config_.descriptors.begin(), config_.descriptors.end(),
                       [&](const engine::Descriptor& d) { return d.name == n; });
  };
  for (const std::string& n :
       {envValue("QUORL_ENGINE"), loadSettings(config_.dataRoot).defaultEngine}) {
    if (!n.empty() && known(n)) return {n};
  }
  if (!config_.descriptors.empty()) return {config_.descriptors.front().name};
  return {};
}

// A failed write is only logged; the live default stays as it is.
void Server::pinDefaultEngine() {
  std::string def = defaultEngine();
  if (def.empty()) return;
  auto st = updateSettings(config_.dataRoot, [&](Settings& s) { s.defaultEngine = def; });
  if (!st) Logf("pinning default engine {}: {}", def, st.error());
}

}  // namespace quorl::daemon
