// FakeCatalogServer: a catalog endpoint on loopback for tests and benchmarks.
// It answers fixed bodies by path (catalog.json, manifests, icons), redirects
// and errors, counts the requests it gets, and can hold every answer back for
// a while. Set its answers before requests arrive or under its own lock; any
// thread may read its counts. Stop() (or destruction) closes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"

namespace quorl::catalog::testing {

class FakeCatalogServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;  // for a redirect
  };

  FakeCatalogServer()
      : server_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {
    auto l = http::Listener::Tcp("127.0.0.1:0");
    if (!l) std::abort();
    port_ = l->port();
    thread_ =
        std::thread([this, l = std::move(*l)]() mutable { (void)server_.Serve(std::move(l)); });
  }
  ~FakeCatalogServer() { Stop(); }

  // Closes the server; later requests fail to connect.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    server_.Close();
    thread_.join();
  }

  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

  void Set(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    answers_[path] = Answer{status, std::move(body), ""};
  }
  void Redirect(const std::string& path, std::string location, int status = 302) {
    std::lock_guard lock(mu_);
    answers_[path] = Answer{status, "", std::move(location)};
  }
  void Remove(const std::string& path) {
    std::lock_guard lock(mu_);
    answers_.erase(path);
  }
  // Every answer waits this long first (or until the request ends).
  void SetDelay(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    delay_ = d;
  }

  // While held, every request waits (until Release or its own end) after it
  // was counted.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    released_.notify_all();
  }

  // How many requests asked for path; all requests in order.
  int Count(const std::string& path) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& p : log_) n += p == path ? 1 : 0;
    return n;
  }
  std::vector<std::string> Log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    Answer a;
    bool found = false;
    std::chrono::milliseconds delay{0};
    {
      std::unique_lock lock(mu_);
      log_.push_back(r.path());
      while (held_ && !(r.ctx() && r.ctx()->Done())) {
        released_.wait_for(lock, std::chrono::milliseconds(20));
      }
      if (auto it = answers_.find(r.path()); it != answers_.end()) {
        a = it->second;
        found = true;
      }
      delay = delay_;
    }
    if (delay.count() > 0 && r.ctx() && r.ctx()->WaitFor(delay)) return;
    if (!found) {
      http::NotFound(w);
      return;
    }
    if (!a.location.empty()) w.headers().Set("Location", a.location);
    w.WriteHeader(a.status);
    (void)w.Write(a.body);
  }

  http::Server server_;
  int port_ = 0;
  std::thread thread_;
  bool stopped_ = false;

  mutable std::mutex mu_;  // guards the fields below
  std::map<std::string, Answer> answers_;
  std::vector<std::string> log_;
  std::chrono::milliseconds delay_{0};
  bool held_ = false;
  std::condition_variable released_;
};

}  // namespace quorl::catalog::testing
