// The event loop: watches every stack's live status, publishes "stack" when a
// stack's status fingerprint changes and "stack-removed" when a stack has
// gone. It polls every 1.5 s while an event-stream client listens and every
// 20th pass regardless.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "daemon/service_views.h"
#include "daemon/server.h"
#include "engine/json.h"

namespace quorl::daemon {
namespace {

using namespace std::chrono_literals;

constexpr int kFullPass = 20;

std::string fingerprint(const engine::StackStatus& s, const std::string& linkHost) {
  std::vector<std::string> ports, health;
  if (s.containers) {
    for (const auto& c : *s.containers) {
      for (const auto& p : c.ports) ports.push_back(fmt::format("{}:{}", p.hostPort, p.containerPort));
      health.push_back(fmt::format("{}:{}:{}:{}", c.name, c.state, c.restarts, c.detail));
    }
  }
  std::sort(ports.begin(), ports.end());
  std::sort(health.begin(), health.end());
  return fmt::format("{}|{}|{}|{}|{}", s.state, linkHost,
                     s.staleSince != Clock::SysTime{} ? "true" : "false", Join(ports, ","),
                     Join(health, ","));
}

}  // namespace

void Server::runEventLoop(const ContextPtr& ctx) {
  while (SleepFor(clock_, ctx.get(), 1500ms)) eventLoopPass();
}

void Server::eventLoopPass() {
  std::size_t subscribers = events_.count();
  ++passes_;
  if (subscribers == 0 && passes_ < kFullPass) return;
  bool full = passes_ >= kFullPass;
  if (full) passes_ = 0;
  (void)full;  // health judgement joins here once the health monitor is built

  auto list = manager_->List();
  if (!list) return;
  std::set<std::string> present;
  for (const auto& entry : *list) {
    auto st = manager_->Get(entry.name);  // with its state record
    if (!st) continue;
    present.insert(st->name);
    engine::StackStatus status = live_.get(backendFor(*st), *st, 2s);
    std::string link = linkHost(stackServices(*st, status));
    std::string fp = fingerprint(status, link);
    auto it = fingerprints_.find(st->name);
    if (it != fingerprints_.end() && it->second == fp) continue;
    fingerprints_[st->name] = fp;
    if (subscribers > 0) {
      nlohmann::ordered_json j;
      j["type"] = "stack";
      j["name"] = st->name;
      j["state"] = status.state;
      nlohmann::ordered_json sj;
      engine::to_json(sj, status);
      j["status"] = std::move(sj);
      j["linkHost"] = link;
      try {
        events_.publish(j.dump());
      } catch (const nlohmann::json::exception&) {
        // A message that cannot be encoded is not published.
      }
    }
  }
  for (auto it = fingerprints_.begin(); it != fingerprints_.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    live_.forget(it->first);
    nlohmann::ordered_json j;
    j["type"] = "stack-removed";
    j["name"] = it->first;
    events_.publish(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    it = fingerprints_.erase(it);
  }
}

}  // namespace quorl::daemon
