// The sign-in routes under "/api/auth/": state, first-account setup with the
// setup code, sign-in and sign-out, the account page with its sessions and
// activity, password change and ending sessions. Errors use the sign-in
// error form {"error": ...}, except wrong methods and the state route's 503.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "auth/gate.h"
#include "base/log.h"
#include "base/text.h"
#include "http/error.h"
#include "http/mux.h"
#include "http/request.h"
#include "http/response.h"

namespace quorl::auth {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kSessionsPrefix = "/api/auth/sessions/";

// The string members of one JSON object; keys not asked for are ignored, a
// missing or null key is "".
Result<std::map<std::string, std::string>> decodeStrings(std::string_view body,
                                                         std::initializer_list<const char*> keys) {
  json v;
  try {
    // Only the first JSON value counts, as a streaming decoder reads it.
    std::istringstream in{std::string(body)};
    in >> v;
  } catch (const json::exception& e) {
    return Fail(e.what(), ErrorKind::kInvalid);
  }
  std::map<std::string, std::string> out;
  for (const char* k : keys) out[k] = "";
  if (v.is_null()) return out;
  if (!v.is_object()) {
    return Failf(ErrorKind::kInvalid, "cannot decode {} into an object", v.type_name());
  }
  for (const char* k : keys) {
    auto it = v.find(k);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return Failf(ErrorKind::kInvalid, "cannot decode {} into the string {}", it->type_name(), k);
    }
    out[k] = it->get<std::string>();
  }
  return out;
}

// Reads the body into the named members; false means a reply was written
// (400 for a body that does not decode).
bool decodeJSON(http::ResponseWriter& w, http::Request& r, std::initializer_list<const char*> keys,
                std::map<std::string, std::string>& out) {
  auto body = r.ReadBody(kAuthBodyLimit);
  if (!body) {
    writeAuthError(w, 400, "bad request: " + body.error().message());
    return false;
  }
  auto decoded = decodeStrings(*body, keys);
  if (!decoded) {
    writeAuthError(w, 400, "bad request: " + decoded.error().message());
    return false;
  }
  out = std::move(*decoded);
  return true;
}

std::string cookie(std::string_view value, int maxAge, bool secure) {
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly{}; SameSite=Strict", kSessionCookie,
                     value, maxAge, secure ? "; Secure" : "");
}

void clearCookie(http::ResponseWriter& w) { w.headers().Add("Set-Cookie", cookie("", 0, false)); }

ojson eventJSON(const AuthEvent& ev) {
  ojson e = {{"time", FormatRFC3339Local(ev.time)}, {"kind", ev.kind}};
  if (!ev.addr.empty()) e["addr"] = ev.addr;
  e["text"] = ev.text;
  return e;
}

void writeJSONBody(http::ResponseWriter& w, const ojson& v) {
  w.headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(v.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n");
}

}  // namespace

void AuthGate::routes(http::Mux& mux) {
  using H = void (AuthGate::*)(http::ResponseWriter&, http::Request&);
  // Each route with its method: the router answers any other method 405
  // "method not allowed" before a handler runs.
  const std::pair<const char*, H> table[] = {
      {"GET /api/auth/state", &AuthGate::handleState},
      {"POST /api/auth/setup", &AuthGate::handleSetup},
      {"POST /api/auth/login", &AuthGate::handleLogin},
      {"POST /api/auth/logout", &AuthGate::handleLogout},
      {"GET /api/auth/account", &AuthGate::handleAccount},
      {"POST /api/auth/password", &AuthGate::handlePassword},
      {"DELETE /api/auth/sessions/", &AuthGate::handleSessionEnd},
      {"POST /api/auth/sessions", &AuthGate::handleSessionsEndAll},
  };
  for (const auto& [pattern, h] : table) {
    mux.Handle(pattern, [this, h](http::ResponseWriter& w, http::Request& r) { (this->*h)(w, r); });
  }
}

// ---- guarded checks ------------------------------------------------------------

bool AuthGate::wait(http::ResponseWriter& w, const std::string& addr) {
  auto d = limit_.wait(addr);
  if (d <= Clock::Duration(0)) return true;
  // Whole seconds, half a second rounding up; never "wait 0 seconds".
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500)).count();
  if (secs == 0) secs = 1;
  w.headers().Set("Retry-After", std::to_string(secs));
  writeAuthError(w, 429, fmt::format("too many wrong tries: wait {} seconds", secs));
  return false;
}

bool AuthGate::enter(http::ResponseWriter& w, const std::string& addr, Slot& slot) {
  if (!wait(w, addr)) return false;
  slot.release = limit_.acquire(addr);
  if (!slot.release) {
    w.headers().Set("Retry-After", "1");
    writeAuthError(w, 429, "sign-in already in progress: wait a moment");
    return false;
  }
  return true;
}

void AuthGate::failed(const std::string& addr, std::string_view what) {
  const std::int64_t n = limit_.fail(addr);
  Logf("auth: wrong {} from {} ({} in a row)", what, addr, n);
  if (n % 5 == 0) {
    (void)store_.note(AuthEvent{clock_.Now(), "failed", addr,
                                fmt::format("{} failed sign-ins (wrong {})", n, what)});
  }
}

bool AuthGate::recheck(http::ResponseWriter& w, const std::string& addr, std::string_view current,
                       Slot& slot) {
  if (!enter(w, addr, slot)) return false;
  auto f = store_.read();
  const std::string user = f ? f->user : "";
  // Without an account (or with an unreadable file) the check fails after
  // the same bcrypt work.
  if (!store_.checkPassword(user, current) || !f) {
    failed(addr, "current password");
    writeAuthError(w, 403, "that is not the current password");
    return false;
  }
  limit_.ok(addr);
  return true;
}

namespace {

// A failure of the account file. Some of these answers need no session, so
// the reply names only what failed and the kind of failure; the log line has
// the whole error with the host's paths.
void replyStoreError(http::ResponseWriter& w, std::string_view what, const Error& e) {
  Logf("auth: {}: {}", what, e);
  ErrorKind kind = e.kind();
  writeAuthError(w, 500,
                 fmt::format("{}: {}", what, kind == ErrorKind::kNone ? "error" : KindName(kind)));
}

}  // namespace

bool AuthGate::signIn(http::ResponseWriter& w, const http::Request& r, const std::string& addr) {
  auto token = store_.newSession(r.headers().Get("User-Agent"), addr);
  if (!token) {
    replyStoreError(w, "the session could not be saved", token.error());
    return false;
  }
  w.headers().Add("Set-Cookie", cookie(*token, kSessionCookieMaxAge, overTLS(r)));
  w.headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write("{\"ok\":true}\n");
  return true;
}

// ---- routes --------------------------------------------------------------------

void AuthGate::handleState(http::ResponseWriter& w, http::Request& r) {
  auto f = store_.read();
  if (!f) {
    Logf("auth: cannot read {}: {}", store_.path(), f.error());
    http::Error(w, "the account file could not be read", 503);
    return;
  }
  const bool signedIn = off_ || !sessionOf(r).empty();
  ojson v = {{"off", off_}, {"account", !f->hash.empty()}, {"signedIn", signedIn}};
  if (f->hash.empty() && !off_) v["setupCodePath"] = store_.setupCodePath();
  // For the sign-in form's "forgot it?" hint, which gives the account tool.
  if (!f->hash.empty() && !off_) {
    if (std::string dir = passwdStacksDir(); !dir.empty()) v["stacksDir"] = std::move(dir);
  }
  if (signedIn && !off_) v["user"] = f->user;
  writeJSONBody(w, v);
}

void AuthGate::handleSetup(http::ResponseWriter& w, http::Request& r) {
  std::map<std::string, std::string> body;
  if (!decodeJSON(w, r, {"code", "user", "password"}, body)) return;
  const std::string addr = clientAddr(r);
  if (store_.hasAccount()) {
    writeAuthError(w, 409, errAccountExists().message());
    return;
  }
  Slot slot;
  if (!enter(w, addr, slot)) return;
  if (!store_.checkSetupCode(body["code"])) {
    failed(addr, "setup code");
    writeAuthError(w, 403,
                   "that is not the setup code: on the host, cat " + store_.setupCodePath());
    return;
  }
  limit_.ok(addr);
  const std::string user(TrimSpace(body["user"]));
  auto valid = checkNewPassword(user, body["password"]);
  if (valid) valid = checkPasswordLength(body["password"]);
  if (auto st = valid; !st) {
    writeAuthError(w, 400, st.error().message());
    return;
  }
  if (auto st = store_.setAccount(user, body["password"], "", addr, true); !st) {
    const Error& e = st.error();
    if (e.Is(ErrorKind::kAlreadyExists)) {
      writeAuthError(w, 409, e.message());
    } else {
      replyStoreError(w, "the account could not be saved", e);
    }
    return;
  }
  limit_.ok(addr);
  (void)store_.removeSetupCode();
  Logf("auth: account {} created from {}", user, addr);
  signIn(w, r, addr);
}

void AuthGate::handleLogin(http::ResponseWriter& w, http::Request& r) {
  std::map<std::string, std::string> body;
  if (!decodeJSON(w, r, {"user", "password"}, body)) return;
  const std::string addr = clientAddr(r);
  Slot slot;
  if (!enter(w, addr, slot)) return;
  if (!store_.checkPassword(body["user"], body["password"])) {
    failed(addr, "user name or password");
    writeAuthError(w, 401, "wrong user name or password");
    return;
  }
  limit_.ok(addr);
  // Logged once the session is stored: a failed write signed nobody in.
  if (signIn(w, r, addr)) Logf("auth: {} signed in from {}", TrimSpace(body["user"]), addr);
}

void AuthGate::handleLogout(http::ResponseWriter& w, http::Request& r) {
  clearCookie(w);
  if (const std::string id = sessionOf(r); !id.empty()) {
    // The cookie is cleared either way, but a session that stays in the
    // file would keep working for whoever holds its token: say so.
    if (auto st = store_.endSessions("", {id}); !st) {
      replyStoreError(w, "the session could not be ended", st.error());
      return;
    }
    sessions_.Sweep();
  }
  w.WriteHeader(204);
}

void AuthGate::handleAccount(http::ResponseWriter& w, http::Request& r) {
  auto f = store_.read();
  if (!f) {
    replyStoreError(w, "the account file could not be read", f.error());
    return;
  }
  const std::string own = sessionOf(r);
  const auto now = clock_.Now();
  std::vector<std::pair<std::string, const AuthSession*>> live;
  for (const auto& [id, s] : f->sessions) {
    if (now - s.lastUsed <= kSessionIdle) live.emplace_back(id, &s);
  }
  std::stable_sort(live.begin(), live.end(), [](const auto& a, const auto& b) {
    return a.second->lastUsed > b.second->lastUsed;
  });
  ojson sessions = ojson::array();
  for (const auto& [id, s] : live) {
    sessions.push_back(ojson{{"id", id.substr(0, 16)},
                             {"browser", s->browser},
                             {"addr", s->addr},
                             {"created", FormatRFC3339Local(s->created)},
                             {"lastUsed", FormatRFC3339Local(s->lastUsed)},
                             {"current", id == own}});
  }
  ojson activity = ojson::array();
  for (auto it = f->activity.rbegin(); it != f->activity.rend(); ++it) {
    activity.push_back(eventJSON(*it));
  }
  writeJSONBody(w, ojson{{"user", f->user}, {"sessions", sessions}, {"activity", activity}});
}

void AuthGate::handlePassword(http::ResponseWriter& w, http::Request& r) {
  std::map<std::string, std::string> body;
  if (!decodeJSON(w, r, {"current", "user", "password"}, body)) return;
  const std::string addr = clientAddr(r);
  Slot slot;
  if (!recheck(w, addr, body["current"], slot)) return;
  auto f = store_.read();
  std::string user(TrimSpace(body["user"]));
  if (user.empty() && f) user = f->user;
  // A refused name or password is the user's to fix (400); a failed write is
  // not (500), and the old password still holds.
  auto valid = checkNewPassword(user, body["password"]);
  if (valid) valid = checkPasswordLength(body["password"]);
  if (auto st = valid; !st) {
    writeAuthError(w, 400, st.error().message());
    return;
  }
  if (auto st = store_.setAccount(user, body["password"], sessionOf(r), addr, false); !st) {
    replyStoreError(w, "the account could not be saved", st.error());
    return;
  }
  sessions_.Sweep();
  Logf("auth: password changed from {}; other sessions ended", addr);
  w.WriteHeader(204);
}

void AuthGate::handleSessionEnd(http::ResponseWriter& w, http::Request& r) {
  const std::string shortID(TrimPrefix(r.path(), kSessionsPrefix));
  auto f = store_.read();
  if (!f) {
    replyStoreError(w, "the account file could not be read", f.error());
    return;
  }
  std::vector<std::string> ids;
  if (shortID.size() == 16) {
    for (const auto& [id, s] : f->sessions) {
      if (id.compare(0, 16, shortID) == 0) ids.push_back(id);
    }
  }
  if (ids.empty()) {
    writeAuthError(w, 404, "no such session");
    return;
  }
  if (auto st = store_.endSessions("", ids); !st) {
    replyStoreError(w, "the session could not be ended", st.error());
    return;
  }
  sessions_.Sweep();
  w.WriteHeader(204);
}

void AuthGate::handleSessionsEndAll(http::ResponseWriter& w, http::Request& r) {
  std::map<std::string, std::string> body;
  if (!decodeJSON(w, r, {"current"}, body)) return;
  const std::string addr = clientAddr(r);
  Slot slot;
  if (!recheck(w, addr, body["current"], slot)) return;
  if (auto st = store_.endSessions(sessionOf(r), {}); !st) {
    replyStoreError(w, "the sessions could not be ended", st.error());
    return;
  }
  sessions_.Sweep();
  Logf("auth: every other session ended from {}", addr);
  w.WriteHeader(204);
}

}  // namespace quorl::auth
