// Request guards of the handler chain: the host allow-list (outermost), the
// mutation guard for "/api/" and the same-origin test that also guards every
// WebSocket upgrade. The allow-list is built once at start-up and only read
// afterwards; the guards keep no state, so any request thread may run them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace quorl::http {
class Request;
}

namespace quorl::auth {

inline constexpr std::int64_t kMaxMutationBody = 8 << 20;

// The names this host answers to (lower case).
class HostAllow {
 public:
  // From the host name, the text of /etc/resolv.conf and the allowed-hosts
  // value (comma-separated).
  HostAllow(std::string_view hostName, std::string_view resolvConf, std::string_view extra);
  // Whether a Host header value names this host: IP literals and names
  // ending in ".localhost" always do.
  bool allows(std::string_view hostHeader) const;
  const std::set<std::string>& names() const { return names_; }

 private:
  void add(std::string_view name);
  std::set<std::string> names_;
};

struct HostPort {
  std::string host, port;
};
// Splits "host:port" and "[v6]:port" (brackets removed); none for a value
// without a port or with colons that do not make a host and a port.
std::optional<HostPort> splitHostPort(std::string_view s);

// The host part of a Host header value: the port split off when the value
// is a host and port (bracketed IPv6 included), else the whole value.
std::string hostPart(std::string_view hostHeader);

// Refuses requests for a host not on the list with 421 ("/healthz" exempt).
http::Handler guardHost(std::shared_ptr<const HostAllow> allow, http::Handler next);

// For state-changing methods under "/api/": 413 over 8 MiB, 403 across
// origins, 415 for a body that is not JSON; caps the body while it is read.
// A WebSocket upgrade (whatever its method) must be same-origin too.
http::Handler guardMutations(http::Handler next);

// Refuses a WebSocket upgrade from a foreign origin with 403, on any path.
http::Handler guardUpgrades(http::Handler next);

// Whether the request comes from a page of this very host (Sec-Fetch-Site,
// Origin, then Referer; true when none is sent, as command-line clients do).
bool sameOrigin(const http::Request& r);
// Whether the request asks for a WebSocket upgrade.
bool isWebSocketUpgrade(const http::Request& r);

}  // namespace quorl::auth
