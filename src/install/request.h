// The install request: the JSON body of POST /api/apps/install, its decoding
// and the checks that need nothing but the request itself. Plain values; any
// thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "compose/networks.h"
#include "compose/restart.h"

namespace quorl::manifest {
class Manifest;
}

namespace quorl::install {

// A refusal of the install: the HTTP status and the plain text to answer.
struct Refusal {
  int status = 0;
  std::string text;
  bool operator==(const Refusal&) const = default;
};

struct Request {
  std::string name;
  std::string app_id;
  std::string manifest;
  std::map<std::string, std::string> values;
  std::map<std::string, std::vector<std::string>> paths;
  std::string appData;
  std::string tag;
  std::string engine;
  std::string network;
  std::string ip;
  std::string mac;
  std::vector<compose::Attachment> networks;
  std::map<std::string, std::string> networkPlan;
  bool hasNetworkPlan = false;  // present in the body, even when empty
  std::map<std::string, std::string> networkModes;
  std::map<std::string, std::string> choices;
  std::string givenName;
  std::optional<compose::Restart> restart;
};

// Decodes the body (unknown keys ignored); any failure is
// "invalid JSON payload".
Result<Request> decodeRequest(std::string_view body);

// A code point below 32 other than the tab, or 127. Bytes of invalid
// encodings are no control characters.
bool hasControlChars(std::string_view text);

// The name, value and folder checks made before anything else; nullopt
// when the request passes.
std::optional<Refusal> checkRequest(const Request& r);

// "attach", "none", "host" or "".
std::string networkAction(const Request& r);
// The explicit attachments, or the one whole-stack attachment of network.
std::vector<compose::Attachment> attachments(const Request& r);
// The service-to-network plan of the install; nullopt when the request names
// attachments itself, or neither it nor the manifest has one.
std::optional<std::map<std::string, std::string>> installNetworkPlan(const Request& r,
                                                                     const manifest::Manifest& m);

// "scheme://host" of a request, "" without a host. overTLS is true for TLS
// and for a trusted proxy that says it received https; a forwarded scheme
// from anyone else is not believed.
std::string requestOrigin(bool overTLS, std::string_view host);

}  // namespace quorl::install
