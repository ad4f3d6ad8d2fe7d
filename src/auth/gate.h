// AuthGate: the sign-in gate. Decides for every request whether it may reach
// the router (mode "password": a live session under "/api/" and "/catalog/"
// except the public sign-in paths; mode "none": loopback and trusted proxies
// only; the Unix socket always passes), tells the client's real address
// behind a trusted reverse proxy, and serves the sign-in routes under
// "/api/auth/" (routes.cpp). It owns the account store and the sign-in
// limiter. Built once at start-up and never changed afterwards; every method
// is safe from any request thread.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "auth/limiter.h"
#include "auth/session_watch.h"
#include "auth/store.h"
#include "base/clock.h"
#include "base/error.h"
#include "http/handler.h"

namespace quorl::http {
class Mux;
class Request;
class ResponseWriter;
}  // namespace quorl::http

namespace quorl::auth {

inline constexpr std::string_view kSessionCookie = "quorl_session";
inline constexpr int kSessionCookieMaxAge = 2592000;  // 30 days
inline constexpr std::size_t kAuthBodyLimit = 16384;

// The exact paths that need no session.
const std::set<std::string, std::less<>>& publicAuthPaths();

// An IPv4 or IPv6 address; IPv4 is kept as such, never as IPv4-mapped.
struct IPAddr {
  bool v4 = false;
  std::array<unsigned char, 16> b{};  // IPv4 in the first 4 bytes

  // Parses an address literal; IPv4-mapped IPv6 becomes IPv4.
  static std::optional<IPAddr> Parse(std::string_view text);
  bool isLoopback() const;
  std::string String() const;
};

// An address range with its host bits cleared.
struct IPRange {
  IPAddr addr;
  int bits = 0;

  // "10.88.0.0/16" (host bits cleared) or a single address (/32, /128).
  static std::optional<IPRange> Parse(std::string_view text);
  bool contains(const IPAddr& a) const;
  std::string String() const;
};

// QUORL_AUTH trimmed and in lower case.
std::string authEnv();
// Whether the listen address is on loopback only (127.0.0.0/8, ::1,
// "localhost"); ":3567" and "0.0.0.0" are not.
bool loopbackListen(std::string_view listenAddr);
// The stacks directory the account tool must be given to find this daemon's
// account file: "" for the default one.
std::string passwdStacksDir();
// The account tool's command line for log lines.
std::string passwdCommand();
// Whether the request came over the daemon's Unix socket.
bool isLocalSocket(const http::Request& r);
// The sign-in error form: status, "Content-Type: application/json" and
// {"error": message} with a newline.
void writeAuthError(http::ResponseWriter& w, int status, std::string_view message);

class AuthGate {
 public:
  AuthGate(std::string dataRoot, bool off, std::vector<IPRange> proxies, Clock& clock,
           std::shared_ptr<PasswordHasher> hasher);
  AuthGate(const AuthGate&) = delete;
  AuthGate& operator=(const AuthGate&) = delete;

  bool off() const { return off_; }
  const std::vector<IPRange>& proxies() const { return proxies_; }
  AuthStore& store() { return store_; }
  SigninLimit& limit() { return limit_; }
  // The requests running under a session, ended when it ends.
  SessionWatch& sessions() { return sessions_; }

  // The start-up log line about sign-in; makes sure a setup code exists
  // while there is no account.
  void logAuthStart();
  // The gate in front of next. A request let through on a session gets a
  // context of its own that ends when the session ends.
  http::Handler wrap(http::Handler next);
  bool trusted(const IPAddr& a) const;
  // The client's address: the peer, or behind a trusted proxy the right-most
  // address of the last X-Forwarded-For line that has one.
  std::string clientAddr(const http::Request& r) const;
  // TLS, or a trusted proxy saying X-Forwarded-Proto: https.
  bool overTLS(const http::Request& r) const;
  // The live session id of the request's cookie, or "".
  std::string sessionOf(const http::Request& r);

  // Registers the sign-in routes on the API router.
  void routes(http::Mux& mux);

  void handleState(http::ResponseWriter& w, http::Request& r);
  void handleSetup(http::ResponseWriter& w, http::Request& r);
  void handleLogin(http::ResponseWriter& w, http::Request& r);
  void handleLogout(http::ResponseWriter& w, http::Request& r);
  void handleAccount(http::ResponseWriter& w, http::Request& r);
  void handlePassword(http::ResponseWriter& w, http::Request& r);
  void handleSessionEnd(http::ResponseWriter& w, http::Request& r);
  void handleSessionsEndAll(http::ResponseWriter& w, http::Request& r);

 private:
  // A secret check's slot; released when the handler ends.
  struct Slot {
    SigninLimit::Release release;
    Slot() = default;
    Slot(const Slot&) = delete;
    ~Slot() {
      if (release) release();
    }
  };
  // Answers 429 when the client must wait or a check is running; false
  // means a reply was written.
  bool wait(http::ResponseWriter& w, const std::string& addr);
  bool enter(http::ResponseWriter& w, const std::string& addr, Slot& slot);
  void failed(const std::string& addr, std::string_view what);
  // The current-password check of account changes; false: replied.
  bool recheck(http::ResponseWriter& w, const std::string& addr, std::string_view current,
               Slot& slot);
  // Makes the session and answers; false when it could not be stored.
  bool signIn(http::ResponseWriter& w, const http::Request& r, const std::string& addr);

  const bool off_;
  const std::vector<IPRange> proxies_;
  Clock& clock_;
  AuthStore store_;
  SigninLimit limit_;
  SessionWatch sessions_;  // last: its thread reads store_
};

// Builds the gate over auth.json in the data root. Fails on a bad trusted
// proxy list or sign-in mode, and on mode "none" without a loopback listen
// address or a trusted proxy.
Result<std::unique_ptr<AuthGate>> newAuthGate(
    const std::string& dataRoot, std::string_view listenAddr, std::string_view mode,
    std::string_view trustedProxy, Clock& clock = RealClock(),
    std::shared_ptr<PasswordHasher> hasher = BcryptHasher());

}  // namespace quorl::auth
