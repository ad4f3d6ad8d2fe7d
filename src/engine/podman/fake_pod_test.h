// A scripted libpod for the engine's tests: containers (filtered by the
// project label the way podman filters them), container and image
// inspections, networks, and any answer a test pins on a path. Backs a
// FakeLibpod server; every method is safe while the server answers.
// Test-only.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/podman/backend.h"
#include "engine/podman/fake_libpod_test.h"
#include "hostexec/fake_runner.h"

namespace quorl::podman {

using nlohmann::json;

class FakePod {
 public:
  // (status, body) for a path under /v4.0.0/libpod/, or nullopt to go on.
  using Hook = std::function<std::optional<std::pair<int, std::string>>(const std::string& path)>;

  FakePod() : server_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {}

  const std::string& socket() const { return server_.socket(); }

  void setContainers(json list) {
    std::lock_guard lock(mu_);
    containers_ = std::move(list);
  }
  void setInspect(const std::string& id, json doc) {
    std::lock_guard lock(mu_);
    inspect_[id] = std::move(doc);
  }
  void setImage(const std::string& ref, json doc) {
    std::lock_guard lock(mu_);
    images_[ref] = std::move(doc);
  }
  void setNetworks(json list) {
    std::lock_guard lock(mu_);
    networks_ = std::move(list);
  }
  // Pins an answer on a path ("containers/json"), whatever the query.
  void pin(const std::string& path, int status, std::string body = "") {
    std::lock_guard lock(mu_);
    pinned_[path] = {status, std::move(body)};
  }
  void unpin(const std::string& path) {
    std::lock_guard lock(mu_);
    pinned_.erase(path);
  }
  void setHook(Hook h) {
    std::lock_guard lock(mu_);
    hook_ = std::move(h);
  }
  // "GET path?query" of every request so far.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    std::string path = r.path();
    constexpr std::string_view kPrefix = "/v4.0.0/libpod/";
    if (path.starts_with(kPrefix)) path = path.substr(kPrefix.size());
    std::optional<std::pair<int, std::string>> answer;
    Hook hook;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r.method() + " " + path + "?" + r.rawQuery());
      if (auto it = pinned_.find(path); it != pinned_.end()) answer = it->second;
      hook = hook_;
    }
    if (!answer && hook) answer = hook(path);
    if (!answer) answer = lookup(path, r);
    w.WriteHeader(answer->first);
    (void)w.Write(answer->second);
  }

  std::pair<int, std::string> lookup(const std::string& path, http::Request& r) {
    std::lock_guard lock(mu_);
    if (path == "containers/json") {
      json out = json::array();
      std::string filter = r.query().Get("filters");
      std::string want;
      if (!filter.empty()) want = json::parse(filter)["label"][0].get<std::string>();
      for (const auto& c : containers_) {
        if (!want.empty()) {
          auto eq = want.find('=');
          auto key = want.substr(0, eq);
          auto val = want.substr(eq + 1);
          if (!c.contains("Labels") || c["Labels"].value(key, std::string("\x01")) != val) continue;
        }
        out.push_back(c);
      }
      return {200, out.dump()};
    }
    if (path == "networks/json") return {200, networks_.dump()};
    if (path.starts_with("containers/") && path.ends_with("/json")) {
      auto id = path.substr(11, path.size() - 16);
      if (auto it = inspect_.find(id); it != inspect_.end()) return {200, it->second.dump()};
      return {404, R"({"cause":"no such container"})"};
    }
    if (path.starts_with("images/") && path.ends_with("/json")) {
      auto ref = path.substr(7, path.size() - 12);
      if (auto it = images_.find(ref); it != images_.end()) return {200, it->second.dump()};
      return {404, R"({"cause":"no such image"})"};
    }
    return {404, "{}"};
  }

  mutable std::mutex mu_;  // guards everything below
  json containers_ = json::array();
  json networks_ = json::array();
  std::map<std::string, json> inspect_;
  std::map<std::string, json> images_;
  std::map<std::string, std::pair<int, std::string>> pinned_;
  Hook hook_;
  std::vector<std::string> requests_;
  FakeLibpod server_;
};

// A listed container of a stack: project label, service label, name
// "<project>_<service>_1".
inline json stackContainer(const std::string& project, const std::string& service,
                           const std::string& id, const std::string& state = "running") {
  return json{
      {"Id", id},
      {"Names", {project + "_" + service + "_1"}},
      {"State", state},
      {"Labels", {{"io.podman.compose.project", project}, {"io.podman.compose.service", service}}},
      {"Created", "2026-12-12T08:00:00Z"}};
}

// Probes that never touch the host: no jails, no logs.
inline Probes quietProbes() {
  Probes p;
  p.jailOf = [](const ContextPtr&, const std::string&) { return std::string(); };
  p.listening = [](const ContextPtr&, const std::string&, const std::string&, std::int64_t) {
    return false;
  };
  p.logTail = [](const ContextPtr&, const std::string&) { return std::string(); };
  p.jailAddresses = [](const ContextPtr&, const std::string&) {
    return std::vector<std::string>{};
  };
  return p;
}

// A fixture with a scripted libpod and command line, and a backend on both
// that never probes the host.
class FakePodTest : public ::testing::Test {
 protected:
  std::unique_ptr<Backend> backend() {
    HostDeps d;
    d.runner = &runner_;
    d.probes = quietProbes();
    return std::make_unique<Backend>(pod_.socket(), d);
  }
  FakePod pod_;
  hostexec::FakeRunner runner_;
};

// Reads a stream to its end.
inline std::string readStream(const engine::Stream& s) {
  auto all = ReadAll(*s);
  return all ? *all : "<read error: " + all.error().message() + ">";
}

}  // namespace quorl::podman
