/*
 * Builds the proposed install request for a parsed manifest and serialises it as JSON. MakePlan
 * copies the caller's name, app, engine and app-data choice, then gives each manifest variable its
 * default. Path defaults go through pathHintFor and defaultPathFor, which move folders under an
 * app's own folder at any known base to the chosen app-data location and stack name. EncodePlan
 * writes keys in a fixed order and leaves empty optional fields out, so decodeRequest reads the
 * same values and paths back.
 */
#include "install/plan.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "manifest/manifest.h"
#include "stack/names.h"

namespace quorl::install {

namespace {

// Only trailing slashes go, so "/tank/apps/" and "/tank/apps" join the same way; a bare "/"
// becomes "", and the join then starts at "/".
std::string withoutTrailingSlashes(std::string_view s) { return std::string(TrimRight(s, "/")); }

}  // namespace

std::string pathHintFor(std::string_view name, std::string_view appData, std::string_view stack) {
  std::string lower = ToLower(name);
  // A name ending in "path", in any case, loses that suffix and one "." or "_" before it:
  // "CONFIG_PATH" gives "config" and "media.path" gives "media". A name left with no usable word,
  // such as "PATH", gets Slug's fallback "data".
  if (lower.ends_with("path")) {
    lower.resize(lower.size() - 4);
    if (!lower.empty() && (lower.back() == '.' || lower.back() == '_')) lower.pop_back();
  }
  return withoutTrailingSlashes(appData) + "/" + std::string(stack) + "/" +
         stack::Slug(lower, "data");
}

std::string defaultPathFor(std::string_view def, std::string_view appID,
                           const std::vector<std::string>& locations, std::string_view appData,
                           std::string_view stack, std::string_view hint) {
  std::string d(TrimSpace(def));
  if (d.empty()) return std::string(hint);
  // Without an app ID no "<base>/<app id>" folder can be recognised, so the trimmed default
  // stands.
  if (appID.empty()) return d;
  std::vector<std::string> bases;
  // The bases are the offered locations, then the chosen app data, then "/containers". Each is
  // trimmed and loses its trailing slashes; empty entries and repeats are skipped.
  std::vector<std::string_view> candidates(locations.begin(), locations.end());
  candidates.push_back(appData);
  candidates.push_back("/containers");
  for (std::string_view c : candidates) {
    std::string b = withoutTrailingSlashes(TrimSpace(c));
    if (b.empty() || std::find(bases.begin(), bases.end(), b) != bases.end()) continue;
    bases.push_back(b);
  }
  const std::string target = withoutTrailingSlashes(appData) + "/" + std::string(stack);
  for (const auto& b : bases) {
    const std::string own = b + "/" + std::string(appID);
    if (d == own) return target;
    // Example: base "/containers", app "wiki", stack "wiki-2", app data "/tank/apps" turn
    // "/containers/wiki/config" into "/tank/apps/wiki-2/config". "/containers/wikidata" neither
    // equals "/containers/wiki" nor starts with "/containers/wiki/", so it stays.
    if (d.starts_with(own + "/")) return target + d.substr(own.size());
  }
  return d;
}

Request MakePlan(const manifest::Manifest& m, std::string manifestText, const PlanFor& p) {
  Request r;
  r.name = p.name.empty() ? p.stackName : p.name;
  r.app_id = p.appID;
  r.manifest = std::move(manifestText);
  r.appData = p.appData;
  r.engine = p.engine;
  for (const manifest::Var& v : m.Variables) {
    if (v.Type == "path") {
      std::string hint = pathHintFor(v.Name, p.appData, p.stackName);
      std::string path =
          defaultPathFor(v.Default, p.appID, p.locations, p.appData, p.stackName, hint);
      // A path variable is recorded twice: as a one-folder list in paths and as its text in
      // values.
      r.paths[v.Name] = {path};
      r.values[v.Name] = path;
    } else if (v.Type == "secret" && (!v.Optional || v.Given)) {
      r.values[v.Name] = "";
    } else if (v.IsBool()) {
      auto [on, off] = v.BoolValues();
      // A default equal to the on text or "true", ignoring case, gives the on text; anything else
      // gives the off text. DEBUG (default "TRUE", on "1") gives "1".
      r.values[v.Name] = EqualFold(v.Default, on) || EqualFold(v.Default, "true") ? on : off;
    } else {
      r.values[v.Name] = v.Default;
    }
  }
  return r;
}

std::string EncodePlan(const Request& r) {
  // ordered_json keeps insertion order, so keys come out in the order written below.
  nlohmann::ordered_json j;
  j["name"] = r.name;
  if (!r.app_id.empty()) j["app_id"] = r.app_id;
  j["manifest"] = r.manifest;
  // "values" is written even when empty; the text helper below writes a string only when it is
  // non-empty.
  j["values"] = nlohmann::ordered_json(r.values);
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  if (!r.paths.empty()) j["paths"] = r.paths;
  text("appData", r.appData);
  text("tag", r.tag);
  text("engine", r.engine);
  text("network", r.network);
  text("ip", r.ip);
  text("mac", r.mac);
  if (!r.networks.empty()) j["networks"] = nlohmann::json(r.networks);
  if (!r.networkPlan.empty()) j["networkPlan"] = r.networkPlan;
  if (!r.networkModes.empty()) j["networkModes"] = r.networkModes;
  if (!r.choices.empty()) j["choices"] = r.choices;
  text("givenName", r.givenName);
  if (r.restart) j["restart"] = nlohmann::json(*r.restart);
  // The output ends with a newline after the single-line JSON.
  return j.dump() + "\n";
}

}  // namespace quorl::install
