/*
 * Decides for each HTTP request whether it may reach the wrapped handler, and works out the
 * client's address, on top of a small IPv4/IPv6 address and CIDR range parser built on inet_pton
 * and inet_ntop. newAuthGate parses the comma-separated trusted proxy list into IPRange values and
 * checks the mode before it constructs AuthGate, which owns the account store, the sign-in limiter
 * and a session watch fed with the ids of sessions still inside kSessionIdle. wrap always passes
 * /healthz and Unix-socket requests, admits only loopback or trusted peers in mode none, and
 * otherwise needs a session cookie under /api/ and /catalog/ except on the public auth paths.
 * clientAddr and overTLS believe forwarding headers only when the peer lies in a trusted range.
 */
#include "auth/gate.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "auth/guards.h"
#include "base/log.h"
#include "base/text.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"

namespace quorl::auth {
namespace {

// An unset variable and an empty one both come back as "", so callers cannot tell them apart.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Takes 1 to 3 decimal digits with no leading zero and a value up to max: "0" and "16" pass, while
// "016", "+8", "1000" and "33" with max 32 give nullopt. Three digits cap n at 999, so the sum
// cannot overflow.
std::optional<int> parseBits(std::string_view s, int max) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

}  // namespace

// Built once on first call; std::less<> lets contains() take a string_view path. Matching is
// exact, so "/api/auth/state/" is not public.
const std::set<std::string, std::less<>>& publicAuthPaths() {
  static const std::set<std::string, std::less<>> paths = {"/api/auth/state", "/api/auth/login",
                                                           "/api/auth/setup"};
  return paths;
}

// ---- addresses ---------------------------------------------------------------

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  // inet_pton needs a NUL-terminated string, so the view is copied first.
  const std::string s(text);
  IPAddr a;
  in_addr v4{};
  // Dotted IPv4 is tried first; it lands in the first four bytes in network order and the other
  // twelve stay zero.
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a.v4 = true;
    std::memcpy(a.b.data(), &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    a.v4 = true;
    std::memcpy(a.b.data(), &v6.s6_addr[12], 4);
    return a;
  }
  std::memcpy(a.b.data(), v6.s6_addr, 16);
  return a;
}

bool IPAddr::isLoopback() const {
  if (v4) return b[0] == 127;
  static const std::array<unsigned char, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b == one;
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  // buf has INET6_ADDRSTRLEN bytes, which is enough for the text form of either family.
  if (v4) return ::inet_ntop(AF_INET, b.data(), buf, sizeof buf);
  return ::inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
}

// Without a slash the single address becomes a one-host range, /32 or /128.
std::optional<IPRange> IPRange::Parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    auto a = IPAddr::Parse(text);
    if (!a) return std::nullopt;
    return IPRange{*a, a->v4 ? 32 : 128};
  }
  const std::string addrText(text.substr(0, slash));
  in_addr v4{};
  in6_addr v6{};
  IPRange r;
  if (::inet_pton(AF_INET, addrText.c_str(), &v4) == 1) {
    auto bits = parseBits(text.substr(slash + 1), 32);
    if (!bits) return std::nullopt;
    r.addr.v4 = true;
    std::memcpy(r.addr.b.data(), &v4, 4);
    r.bits = *bits;
  } else if (::inet_pton(AF_INET6, addrText.c_str(), &v6) == 1) {
    auto bits = parseBits(text.substr(slash + 1), 128);
    if (!bits) return std::nullopt;
    if (IN6_IS_ADDR_V4MAPPED(&v6) && *bits >= 96) {
      r.addr.v4 = true;
      std::memcpy(r.addr.b.data(), &v6.s6_addr[12], 4);
      r.bits = *bits - 96;
    } else {
      std::memcpy(r.addr.b.data(), v6.s6_addr, 16);
      r.bits = *bits;
    }
  } else {
    return std::nullopt;
  }
  // Clear the host bits.
  const int total = r.addr.v4 ? 32 : 128;
  for (int i = r.bits; i < total; i++)
    r.addr.b[i / 8] &= static_cast<unsigned char>(~(0x80 >> (i % 8)));
  return r;
}

// An address of the other family never matches. Only the first bits bits are compared, so a /0
// range would match every address of its family.
bool IPRange::contains(const IPAddr& a) const {
  if (a.v4 != addr.v4) return false;
  for (int i = 0; i < bits; i++) {
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((a.b[i / 8] & mask) != (addr.b[i / 8] & mask)) return false;
  }
  return true;
}

std::string IPRange::String() const { return fmt::format("{}/{}", addr.String(), bits); }

// ---- configuration -------------------------------------------------------------

std::string authEnv() { return ToLower(TrimSpace(env("QUORL_AUTH"))); }

bool loopbackListen(std::string_view listenAddr) {
  auto hp = splitHostPort(listenAddr);
  if (!hp) return false;
  if (hp->host == "localhost") return true;
  auto a = IPAddr::Parse(hp->host);
  return a && a->isLoopback();
}

// The default directory and an unset variable both yield "", so the command shown carries no
// --stacks-dir flag.
std::string passwdStacksDir() {
  const std::string dir = env("QUORL_STACKS_DIR");
  return dir == "/var/db/quorl/stacks" ? "" : dir;
}

std::string passwdCommand() {
  const std::string dir = passwdStacksDir();
  return dir.empty() ? "dovuva passwd" : "dovuva passwd --stacks-dir " + dir;
}

bool isLocalSocket(const http::Request& r) { return r.viaUnixSocket(); }

// Any Content-Length set earlier is removed, because the body written here is the JSON error.
void writeAuthError(http::ResponseWriter& w, int status, std::string_view message) {
  w.headers().Del("Content-Length");
  w.headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // The dump below uses the replace error handler, so invalid UTF-8 in message is replaced rather
  // than throwing.
  nlohmann::json body = {{"error", std::string(message)}};
  (void)w.Write(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

Result<std::unique_ptr<AuthGate>> newAuthGate(const std::string& dataRoot,
                                              std::string_view listenAddr, std::string_view mode,
                                              std::string_view trustedProxy, Clock& clock,
                                              std::shared_ptr<PasswordHasher> hasher) {
  // Proxies are parsed before the mode is checked, so a bad list is reported even when the mode is
  // bad too. Blank items from ", ," or ",," are skipped.
  std::vector<IPRange> proxies;
  for (const auto& raw : Split(trustedProxy, ",")) {
    std::string part(TrimSpace(raw));
    if (part.empty()) continue;
    auto r = IPRange::Parse(part);
    if (!r) {
      return Failf(ErrorKind::kInvalid,
                   "QUORL_TRUSTED_PROXY: {} is not an address or a range (10.88.0.5, "
                   "10.88.0.0/16)",
                   Quote(part));
    }
    // A range this wide believes what half the Internet says about itself.
    if (r->bits < (r->addr.v4 ? 8 : 32)) {
      return Failf(ErrorKind::kInvalid,
                   "QUORL_TRUSTED_PROXY: {} is too wide a range to trust (at most /8 for IPv4, "
                   "/32 for IPv6): name the proxy's own address or its network",
                   Quote(part));
    }
    proxies.push_back(*r);
  }
  bool off = false;
  if (mode.empty() || mode == "password") {
    off = false;
  } else if (mode == "none") {
    // wrap admits loopback and trusted peers in mode none without any sign-in, so this mode is
    // allowed only with a loopback listen address or at least one proxy range.
    if (!loopbackListen(listenAddr) && proxies.empty()) {
      return Failf(ErrorKind::kInvalid,
                   "QUORL_AUTH=none: anyone who can reach {} would be root on this host. Listen "
                   "on loopback only (QUORL_LISTEN=127.0.0.1:3567), or name the proxy in front "
                   "with QUORL_TRUSTED_PROXY (an address or a range); everything else is then "
                   "refused",
                   listenAddr);
    }
    off = true;
  } else {
    return Failf(ErrorKind::kInvalid, "QUORL_AUTH={}: use password (the default) or none",
                 Quote(mode));
  }
  // mode is compared exactly here; trimming and lower-casing happen in authEnv.
  return std::make_unique<AuthGate>(dataRoot, off, std::move(proxies), clock, std::move(hasher));
}

// ---- the gate ----------------------------------------------------------------

namespace {

// Falls back to the path as given when absolute() fails. Otherwise the cleaned absolute path fixes
// where auth.json lives at construction time.
std::string absolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : CleanPath(abs.string());
}

}  // namespace

// Members are built in declaration order, so sessions_ comes last and its lambda may use store_
// and clock_. The lambda gives nullopt when the store cannot be read, and otherwise the set of ids
// used within kSessionIdle. It is handed to SessionWatch with a two-second period.
AuthGate::AuthGate(std::string dataRoot, bool off, std::vector<IPRange> proxies, Clock& clock,
                   std::shared_ptr<PasswordHasher> hasher)
    : off_(off),
      proxies_(std::move(proxies)),
      clock_(clock),
      store_(JoinPath(absolute(dataRoot), "auth.json"), clock, std::move(hasher)),
      limit_(clock),
      sessions_(
          [this]() -> std::optional<std::set<std::string>> {
            auto f = store_.read();
            if (!f) return std::nullopt;
            const auto now = clock_.Now();
            std::set<std::string> ids;
            for (const auto& [id, s] : f->sessions) {
              // A session last used exactly kSessionIdle ago still counts as live.
              if (now - s.lastUsed <= kSessionIdle) ids.insert(id);
            }
            return ids;
          },
          std::chrono::seconds(2)) {}

// In mode none, logs the trusted ranges and never touches the store. With an account it writes
// nothing. Without one, it makes sure a setup code exists and logs the file's path, never the code
// itself.
void AuthGate::logAuthStart() {
  if (off_) {
    std::vector<std::string> ranges;
    for (const auto& p : proxies_) ranges.push_back(p.String());
    Logf("auth: OFF (QUORL_AUTH=none): only loopback and [{}] may connect, with no sign-in",
         Join(ranges, " "));
    return;
  }
  if (store_.hasAccount()) return;
  auto code = store_.ensureSetupCode();
  if (!code) {
    Logf(
        "auth: no account yet, and the setup code could not be written: {} -- run `{}` on this "
        "host",
        code.error(), passwdCommand());
    return;
  }
  Logf(
      "auth: no account yet. Open the web UI and enter the setup code: on this host, cat {} (or "
      "run `{}`)",
      store_.setupCodePath(), passwdCommand());
}

// Scans the ranges in order; an empty list trusts nobody.
bool AuthGate::trusted(const IPAddr& a) const {
  for (const auto& p : proxies_) {
    if (p.contains(a)) return true;
  }
  return false;
}

std::string AuthGate::clientAddr(const http::Request& r) const {
  const std::string host = hostPart(r.remoteAddr());
  auto peer = IPAddr::Parse(Trim(host, "[]"));
  if (!peer) return host;
  if (!trusted(*peer)) return peer->String();
  const auto lines = r.headers().Values("X-Forwarded-For");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    auto comma = line.rfind(',');
    std::string_view last = comma == std::string_view::npos ? line : line.substr(comma + 1);
    if (auto a = IPAddr::Parse(TrimSpace(last))) return a->String();
  }
  return peer->String();
}

// EqualFold makes "HTTPS" count as well.
bool AuthGate::overTLS(const http::Request& r) const {
  // The daemon itself serves plain HTTP; only a trusted proxy can vouch.
  auto peer = IPAddr::Parse(Trim(hostPart(r.remoteAddr()), "[]"));
  if (!peer || !trusted(*peer)) return false;
  return EqualFold(r.headers().Get("X-Forwarded-Proto"), "https");
}

// "" when there is no cookie; whether the token is live is left to the store.
std::string AuthGate::sessionOf(const http::Request& r) {
  auto token = r.Cookie(kSessionCookie);
  if (!token) return "";
  return store_.session(*token);
}

// The order matters. /healthz passes first in every mode. no-store is set before the socket and
// mode checks, so every /api/ answer carries it, including 401 and 403. In password mode, paths
// outside /api/ and /catalog/ pass without a session.
http::Handler AuthGate::wrap(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const std::string& path = r.path();
    if (path == "/healthz") {
      next(w, r);
      return;
    }
    const bool api = path.starts_with("/api/");
    if (api) w.headers().Set("Cache-Control", "no-store");
    if (isLocalSocket(r)) {
      next(w, r);
      return;
    }
    if (off_) {
      // Only the connected peer decides here; X-Forwarded-For plays no part, and a remote address
      // that is not an address gets 403.
      auto peer = IPAddr::Parse(Trim(hostPart(r.remoteAddr()), "[]"));
      if (peer && (peer->isLoopback() || trusted(*peer))) {
        next(w, r);
        return;
      }
      http::Error(w, "quorl's sign-in is off, so only the proxy in front of it may connect", 403);
      return;
    }
    if (api || path.starts_with("/catalog/")) {
      if (publicAuthPaths().contains(path)) {
        next(w, r);
        return;
      }
      if (std::string id = sessionOf(r); !id.empty()) {
        // Long answers (streams, terminals) end with the session.
        ContextPtr ctx = Context::WithCancel(r.ctx() ? r.ctx() : Context::Background());
        r.SetContext(ctx);
        struct Unwatch {
          SessionWatch& watch;
          std::uint64_t token;
          ~Unwatch() { watch.Remove(token); }
        } unwatch{sessions_, sessions_.Add(id, ctx)};
        next(w, r);
        return;
      }
      writeAuthError(w, 401, "sign in first");
      return;
    }
    next(w, r);
  };
}

}  // namespace quorl::auth
