/*
 * Request guards for the daemon's handler chain: a Host allow-list, a same-origin test built from
 * Sec-Fetch-Site, Origin and Referer, and wrappers that answer 421, 403, 413 or 415 before the
 * wrapped handler runs. splitHostPort and hostPart reduce a Host header to its host, which
 * HostAllow compares with the names it gathered at construction. urlHost pulls the authority out
 * of an Origin or Referer URL so that sameHost can compare it, port included, with the Host
 * header. The wrappers keep no state beyond the shared, read-only HostAllow.
 */
#include "auth/guards.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/text.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"

namespace quorl::auth {
namespace {}  // namespace

// The bracketed form needs "]:" right after the address, so "[::1]:80" gives host "::1" and port
// "80", while "[::1]" alone gives none. The plain form splits at the last colon, so "::1" fails
// because its host part ":" still holds a colon. "host:" yields an empty port, and ":80" an empty
// host.
std::optional<HostPort> splitHostPort(std::string_view s) {
  std::string_view host, port;
  if (s.starts_with("[")) {
    auto end = s.find(']');
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') {
      return std::nullopt;
    }
    host = s.substr(1, end - 1);
    port = s.substr(end + 2);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else {
    auto i = s.rfind(':');
    if (i == std::string_view::npos) return std::nullopt;
    host = s.substr(0, i);
    port = s.substr(i + 1);
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

namespace {

bool isIPLiteral(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// The host part (with any port) of a URL, as a browser sends it in Origin
// and Referer; none when the text is not a URL with a host.
std::optional<std::string> urlHost(std::string_view u) {
  for (unsigned char c : u) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = u;
  // An optional scheme: a letter, then letters, digits, "+", "-", ".".
  auto colon = u.find(':');
  // When the text before the first colon is not a valid scheme but holds a slash, that colon
  // belongs later in the URL, as in "//example.com:8080", so parsing starts from the beginning.
  if (colon != std::string_view::npos && colon > 0) {
    std::string_view scheme = u.substr(0, colon);
    bool ok = std::isalpha(static_cast<unsigned char>(scheme[0])) != 0;
    for (char c : scheme) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        ok = false;
      }
    }
    if (ok) {
      rest = u.substr(colon + 1);
    } else if (scheme.find('/') == std::string_view::npos) {
      return std::nullopt;  // a colon in the first path segment
    }
  } else if (colon == 0) {
    return std::nullopt;  // missing scheme
  }
  // Without "//" there is no authority, and the result is an empty host, which sameHost refuses. A
  // bare "example.com" ends up here, and so does "localhost:8080", read as the scheme "localhost".
  if (!rest.starts_with("//")) return std::string();
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // A port must be digits.
  std::string_view afterHost = authority;
  if (authority.starts_with("[")) {
    auto end = authority.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    afterHost = authority.substr(end + 1);
    if (!afterHost.empty() && afterHost[0] != ':') return std::nullopt;
  } else if (auto c = authority.find(':'); c != std::string_view::npos) {
    afterHost = authority.substr(c);
  } else {
    afterHost = {};
  }
  // afterHost starts with the colon, which is skipped here; an empty port after it passes.
  if (!afterHost.empty()) {
    for (char c : afterHost.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  return std::string(authority);
}

bool sameHost(std::string_view url, const http::Request& r) {
  auto host = urlHost(url);
  if (!host || host->empty()) return false;
  return EqualFold(*host, r.host());
}

}  // namespace

// ---- host allow-list ---------------------------------------------------------

HostAllow::HostAllow(std::string_view hostName, std::string_view resolvConf,
                     std::string_view extra) {
  names_.insert("localhost");
  add(hostName);
  std::string lower = ToLower(TrimSpace(hostName));
  // For "Nas.Example.org." the short name is "nas". An empty short name adds none of the variants
  // below.
  std::string shortName(Cut(lower, ".").before);
  if (!shortName.empty()) {
    add(shortName);
    add(shortName + ".local");
    for (const auto& line : Split(resolvConf, "\n")) {
      auto fields = Fields(line);
      // Only "search" and "domain" lines with at least one value count, and each value adds the
      // short name joined to that domain. Comment lines and a bare "search" are skipped.
      if (fields.size() < 2 || (fields[0] != "search" && fields[0] != "domain")) continue;
      for (std::size_t i = 1; i < fields.size(); i++) add(shortName + "." + fields[i]);
    }
  }
  // add trims and lowers each piece, so empty pieces such as the one in ", ," drop out.
  for (const auto& piece : Split(extra, ",")) add(piece);
}

void HostAllow::add(std::string_view name) {
  std::string n = ToLower(TrimSpace(name));
  // One trailing dot of a fully qualified name is dropped, so "EXTRA." is stored as "extra".
  if (n.ends_with('.')) n.pop_back();
  if (!n.empty()) names_.insert(std::move(n));
}

std::string hostPart(std::string_view hostHeader) {
  if (auto hp = splitHostPort(hostHeader)) return hp->host;
  return std::string(hostHeader);
}

bool HostAllow::allows(std::string_view hostHeader) const {
  // Brackets are trimmed after any port is split off, so both "[::1]:3567" and a bare "[::1]"
  // reach the IP test as "::1".
  std::string h = ToLower(Trim(hostPart(hostHeader), "[]"));
  if (h.ends_with('.')) h.pop_back();
  if (h.empty()) return false;
  if (isIPLiteral(h)) return true;
  // Only a suffix match counts: "a.b.localhost" passes, while "localhost.evil.example" falls to
  // the set lookup and fails.
  if (h.ends_with(".localhost")) return true;
  return names_.contains(h);
}

http::Handler guardHost(std::shared_ptr<const HostAllow> allow, http::Handler next) {
  return [allow = std::move(allow), next = std::move(next)](http::ResponseWriter& w,
                                                            http::Request& r) {
    // The path test is exact, so "/healthz/" is refused like any other path.
    if (r.path() == "/healthz" || allow->allows(r.host())) {
      next(w, r);
      return;
    }
    // The message names only the host part, so the suggested flag value carries no port.
    const std::string h = hostPart(r.host());
    http::Error(w,
                fmt::format("quorl does not answer to {}. If that is your name for this host, "
                            "start quorld with --allowed-hosts {} (rc.conf: "
                            "dovuva_flags=\"--allowed-hosts {}\").",
                            Quote(h), h, h),
                421);
  };
}

// ---- origins and mutations -----------------------------------------------------

bool sameOrigin(const http::Request& r) {
  const auto& h = r.headers();
  // When Sec-Fetch-Site passes, Origin or Referer is still checked. "same-site" is refused, even
  // from a sibling subdomain.
  if (h.Has("Sec-Fetch-Site")) {
    const std::string site = h.Get("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none") return false;
  }
  if (h.Has("Origin")) {
    const std::string origin = h.Get("Origin");
    // The literal "null" is refused rather than parsed as a URL.
    if (origin == "null") return false;
    return sameHost(origin, r);
  }
  // Referer is consulted only when no Origin is sent.
  if (h.Has("Referer")) return sameHost(h.Get("Referer"), r);
  return true;
}

bool isWebSocketUpgrade(const http::Request& r) {
  for (const auto& v : r.headers().Values("Upgrade")) {
    // One Upgrade value may list several comma-separated protocols, and any of them equal to
    // "websocket" counts, ignoring case and surrounding spaces.
    for (const auto& token : Split(v, ",")) {
      if (EqualFold(TrimSpace(token), "websocket")) return true;
    }
  }
  return false;
}

http::Handler guardUpgrades(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // A page on another site must never open a terminal (or any other
    // socket) with this browser's standing; upgrades are GETs, so the
    // mutation guard's method test alone would let them through.
    if (isWebSocketUpgrade(r) && !sameOrigin(r)) {
      http::Error(w, "cross-origin request refused", 403);
      return;
    }
    next(w, r);
  };
}

http::Handler guardMutations(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const std::string& m = r.method();
    // Method names compare case-sensitively, so "post" is not guarded.
    const bool guarded = m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
    if (!guarded) {
      // Unguarded methods still get the upgrade test, so this wrapper alone also covers WebSocket
      // upgrades.
      if (isWebSocketUpgrade(r) && !sameOrigin(r)) {
        http::Error(w, "cross-origin request refused", 403);
        return;
      }
      next(w, r);
      return;
    }
    // The declared size is tested before the origin, so an oversized cross-origin request gets
    // 413. A body of undeclared length passes this test and is left to the cap set next.
    if (r.contentLength() > kMaxMutationBody) {
      http::Error(w, "request body too large", 413);
      return;
    }
    // The cap applies while the handler reads, so a chunked body larger than kMaxMutationBody
    // fails with a too-large error even though its length was never declared.
    r.LimitBody(static_cast<std::size_t>(kMaxMutationBody));
    if (!sameOrigin(r)) {
      http::Error(w, "cross-origin request refused", 403);
      return;
    }
    // A declared length of zero needs no Content-Type. The lowered prefix test accepts both
    // "APPLICATION/JSON" and "application/json; charset=utf-8".
    if (r.contentLength() != 0 &&
        !ToLower(r.headers().Get("Content-Type")).starts_with("application/json")) {
      http::Error(w, "Content-Type must be application/json", 415);
      return;
    }
    next(w, r);
  };
}

}  // namespace quorl::auth
