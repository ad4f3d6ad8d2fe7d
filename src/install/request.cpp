/*
 * Decodes the JSON install body into a Request, checks its name and its values and folders for
 * control characters, and derives networking choices from it. An explicit networks list outranks
 * everything else. In networkAction and attachments the single network field is used only without
 * it. installNetworkPlan prefers a plan given in the request, even an empty one, to the
 * manifest's.
 */
#include "install/request.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "manifest/manifest.h"
#include "stack/names.h"

namespace quorl::install {

namespace {

// An absent or null key leaves the field's default; a value of the wrong type throws, which
// decodeRequest turns into a failure.
template <typename T>
void take(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

}  // namespace

Result<Request> decodeRequest(std::string_view body) {
  Request r;
  try {
    nlohmann::json j = nlohmann::json::parse(body);
    // Valid JSON that is not an object, such as "[1]", is refused the same way.
    if (!j.is_object()) return Fail("invalid JSON payload");
    take(j, "name", r.name);
    take(j, "app_id", r.app_id);
    take(j, "manifest", r.manifest);
    take(j, "values", r.values);
    take(j, "paths", r.paths);
    take(j, "appData", r.appData);
    take(j, "tag", r.tag);
    take(j, "engine", r.engine);
    take(j, "network", r.network);
    take(j, "ip", r.ip);
    take(j, "mac", r.mac);
    take(j, "networks", r.networks);
    if (auto it = j.find("networkPlan"); it != j.end() && !it->is_null()) {
      r.networkPlan = it->get<std::map<std::string, std::string>>();
      // The flag is set even for "{}", so an empty plan in the body can override the manifest's
      // plan.
      r.hasNetworkPlan = true;
    }
    take(j, "networkModes", r.networkModes);
    take(j, "choices", r.choices);
    take(j, "givenName", r.givenName);
    if (auto it = j.find("restart"); it != j.end() && !it->is_null()) {
      r.restart = it->get<compose::Restart>();
    }
  } catch (const nlohmann::json::exception&) {
    return Fail("invalid JSON payload");
  }
  return r;
}

bool hasControlChars(std::string_view text) {
  // Every byte below 128 is a code point of its own in UTF-8 (continuation
  // and lead bytes are all above), so a byte scan sees exactly the code
  // points that count, invalid sequences around them or not.
  for (unsigned char c : text) {
    // Tab is allowed; line feed, carriage return, other bytes below 32 and DEL are refused.
    if ((c < 32 && c != '\t') || c == 127) return true;
  }
  return false;
}

std::optional<Refusal> checkRequest(const Request& r) {
  if (!stack::ValidDisplayName(r.name)) {
    return Refusal{400, "invalid name: letters, digits, spaces, '.', '_' and '-' only (max 64)"};
  }
  // Maps iterate in key order, so the first offending key in that order is the one reported.
  for (const auto& [k, v] : r.values) {
    if (hasControlChars(k) || hasControlChars(v)) {
      return Refusal{400, "value for " + k + " contains control characters"};
    }
  }
  for (const auto& [k, list] : r.paths) {
    bool bad = hasControlChars(k);
    for (const auto& f : list) bad = bad || hasControlChars(f);
    if (bad) return Refusal{400, "folder for " + k + " contains control characters"};
  }
  return std::nullopt;
}

std::vector<compose::Attachment> attachments(const Request& r) {
  // An explicit list wins whatever network says.
  if (!r.networks.empty()) return r.networks;
  // An empty or built-in network, such as "bridge", yields no attachment.
  if (r.network.empty() || compose::BuiltIn(r.network)) return {};
  compose::Attachment a;
  a.Network = r.network;
  a.IP = r.ip;
  a.MAC = r.mac;
  return {a};
}

std::string networkAction(const Request& r) {
  if (!r.networks.empty()) return "attach";
  if (r.network == "none") return "none";
  if (r.network == "host") return "host";
  // networkModes alone, with no attachments, still counts as "attach".
  if (!attachments(r).empty() || !r.networkModes.empty()) return "attach";
  return "";
}

std::optional<std::map<std::string, std::string>> installNetworkPlan(const Request& r,
                                                                     const manifest::Manifest& m) {
  // An explicit list means the request places services itself, so no plan is given.
  if (!r.networks.empty()) return std::nullopt;
  if (r.hasNetworkPlan) return r.networkPlan;
  if (!m.Networking.empty()) return m.Networking;
  return std::nullopt;
}

std::string requestOrigin(bool overTLS, std::string_view host) {
  if (host.empty()) return "";
  return std::string(overTLS ? "https" : "http") + "://" + std::string(host);
}

}  // namespace quorl::install
