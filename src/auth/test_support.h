// Test helpers of the sign-in area: a gate over a temporary data root with
// a fake clock and cheap bcrypt, behind the same chain as the daemon's
// (gate, router, mutation guard under "/api/"), and requests sent through
// it in memory. One test thread.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/gate.h"
#include "auth/guards.h"
#include "base/clock.h"
#include "http/error.h"
#include "http/mux.h"
#include "http/request.h"
#include "http/testing.h"

namespace quorl::auth::testing {

inline std::shared_ptr<PasswordHasher> cheapHasher() {
  static auto h = BcryptHasher(4);
  return h;
}

struct Call {
  std::string method = "GET";
  std::string target;
  std::string body;
  std::string remote = "192.0.2.1:1234";
  std::string cookie;  // session token
  bool unixSocket = false;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Reply {
  int status = 0;
  std::string body;
  http::Headers headers;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  // The value of the quorl_session cookie set, or "" when none was set.
  std::string token() const {
    for (const auto& v : headers.Values("Set-Cookie")) {
      if (v.starts_with("quorl_session=")) return v.substr(14, v.find(';') - 14);
    }
    return "";
  }
};

// A temporary folder of its own , removed at the end (several may live in one test).
class TempDir {
 public:
  TempDir() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/signin-XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string str() const { return path_; }

 private:
  std::string path_;
};

struct GateFixture {
  explicit GateFixture(std::string mode = "", std::string proxies = "",
                       std::string listen = ":3567") {
    root = tmp.str() + "/quorl";
    std::filesystem::create_directories(root);
    auto g = newAuthGate(root, listen, mode, proxies, clock, cheapHasher());
    EXPECT_TRUE(g) << (g ? "" : g.error().message());
    if (g) gate = std::move(*g);
    gate->routes(api);
    api.Handle("/api/stacks",
               [](http::ResponseWriter& w, http::Request&) { (void)w.Write("stacks"); });
    api.Handle("/catalog/",
               [](http::ResponseWriter& w, http::Request&) { (void)w.Write("catalog"); });
    mux.Handle("/", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("web"); });
    mux.Handle("/healthz", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); });
    mux.Handle("/api/", guardMutations(api.AsHandler()));
    mux.Handle("/catalog/", api.AsHandler());
    chain = gate->wrap(mux.AsHandler());
  }

  Reply send(const Call& c) {
    auto r = http::MakeRequest(c.method, c.target, c.body);
    if (!c.body.empty()) r.headers().Set("Content-Type", "application/json");
    r.SetRemoteAddr(c.unixSocket ? "@" : c.remote, c.unixSocket);
    if (!c.cookie.empty()) r.headers().Add("Cookie", "quorl_session=" + c.cookie);
    for (const auto& [k, v] : c.headers) r.headers().Add(k, v);
    http::ResponseRecorder w;
    chain(w, r);
    return Reply{w.code(), w.body(), w.headers()};
  }
  Reply get(const std::string& target, const std::string& cookie = "") {
    return send(Call{"GET", target, "", "192.0.2.1:1234", cookie});
  }
  Reply post(const std::string& target, const nlohmann::json& body, const std::string& cookie = "",
             const std::string& remote = "192.0.2.1:1234") {
    return send(Call{"POST", target, body.dump(), remote, cookie});
  }

  // Makes the account directly through the store.
  void account(const std::string& user, const std::string& password) {
    ASSERT_TRUE(gate->store().setAccount(user, password, "", "host", false));
  }
  // Signs in and returns the token.
  std::string login(const std::string& user, const std::string& password,
                    const std::string& remote = "192.0.2.1:1234") {
    auto r = post("/api/auth/login", {{"user", user}, {"password", password}}, "", remote);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.token();
  }

  TempDir tmp;
  FakeClock clock;
  std::string root;
  std::unique_ptr<AuthGate> gate;
  http::Mux api, mux;
  http::Handler chain;
};

}  // namespace quorl::auth::testing
