// The health probe, the about record and the plugin switches.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "daemon/replies.h"
#include "daemon/server.h"
#include "daemon/settings.h"
#include "daemon/start_defaults.h"
#include "engine/platform.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"
#include "storage/locations.h"

namespace quorl::daemon {
namespace {

using Json = nlohmann::ordered_json;

// One switchable plugin as GET lists it; the name is the key kept in the settings' disabled list.
struct Plugin {
  std::string_view name, label, description;
};

// The only names a POST may switch; any other name gets 400 before the settings are touched.
constexpr std::array<Plugin, 1> kPlugins = {{
    {"homelab", "Homelab",
     "Preset folder sets for a media homelab — Movies, TV, Music, Downloads, Books, Photos — "
     "that apps pick up automatically at install."},
}};

// The host name cut at its first dot, e.g. nas.lan gives nas, and the whole name when it has no
// dot; empty when gethostname fails. The zeroed buffer with one byte held back keeps the text
// terminated even when the name is truncated.
std::string shortHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  std::string name(buf);
  return name.substr(0, name.find('.'));
}

}  // namespace

void Server::handleHealthz(http::ResponseWriter& w, http::Request&) {
  Json j;
  j["status"] = "ok";
  j["version"] = kVersion;
  writeJSON(w, j);
}

void Server::handleAbout(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "GET") {
    http::Error(w, "method not allowed", 405);
    return;
  }
  Json j;
  j["version"] = kVersion;
  j["hostname"] = shortHostName();
  j["engine"] = defaultEngine();
  j["os"] = engine::Host().os;
  j["arch"] = engine::Host().arch;
  j["quorlRoot"] = quorlRoot();
  j["stacksDir"] = stacksDir();
  j["catalogs"] = static_cast<std::int64_t>(cat_->Sources().size());
  j["mode"] = doctor().HostMode();
  j["listen"] = listenAddr();
  writeJSON(w, j);
}

// Reads the settings from disk on each call; a name counts as enabled unless it is in the disabled
// list, so an unknown name reads as enabled.
bool Server::pluginEnabled(const std::string& name) const {
  auto disabled = loadSettings(quorlRoot()).disabledPlugins;
  return std::find(disabled.begin(), disabled.end(), name) == disabled.end();
}

void Server::handlePlugins(http::ResponseWriter& w, http::Request& r) {
  if (r.method() == "GET") {
    auto disabled = loadSettings(quorlRoot()).disabledPlugins;
    Json list = Json::array();
    for (const auto& p : kPlugins) {
      Json info;
      info["name"] = p.name;
      info["label"] = p.label;
      info["description"] = p.description;
      info["enabled"] =
          std::find(disabled.begin(), disabled.end(), std::string(p.name)) == disabled.end();
      list.push_back(std::move(info));
    }
    writeJSON(w, Json{{"plugins", std::move(list)}});
    return;
  }
  if (r.method() != "POST") {
    http::Error(w, "method not allowed", 405);
    return;
  }
  std::string name;
  bool enabled = false;
  try {
    // The body is capped at 1 MiB; a read error, bad JSON, a non-object or a field of the wrong
    // type all end in the same 400.
    auto body = r.ReadBody(1 << 20);
    if (!body) throw std::invalid_argument(body.error().message());
    auto j = nlohmann::json::parse(*body);
    if (!j.is_object()) throw std::invalid_argument("not an object");
    // A missing or null name stays empty, which no plugin matches; a missing enabled stays false,
    // which is a switch-off.
    if (auto it = j.find("name"); it != j.end() && !it->is_null()) name = it->get<std::string>();
    if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) enabled = it->get<bool>();
  } catch (const std::exception&) {
    http::Error(w, "invalid JSON payload", 400);
    return;
  }
  bool known = std::any_of(kPlugins.begin(), kPlugins.end(),
                           [&](const Plugin& p) { return p.name == name; });
  if (!known) {
    http::Error(w, "unknown plugin: " + name, 400);
    return;
  }
  auto st = updateSettings(quorlRoot(), [&](Settings& s) {
    // Erasing first keeps each name at most once, so switching off twice leaves one entry and
    // switching on removes it.
    std::erase(s.disabledPlugins, name);
    if (!enabled) s.disabledPlugins.push_back(name);
  });
  if (!st) {
    http::Error(w, "persist: " + st.error().message(), 500);
    return;
  }
  Json out;
  out["enabled"] = enabled;
  out["name"] = name;
  writeJSON(w, out);
}

std::string Server::unsafeDataLocation(std::string_view path) const {
  return storage::UnsafeDataLocation(path, quorlRoot());
}

}  // namespace quorl::daemon
