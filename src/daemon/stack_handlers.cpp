// The stack list and the stack detail.
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "compose/networks.h"
#include "compose/services.h"
#include "daemon/replies.h"
#include "daemon/server.h"
#include "daemon/service_views.h"
#include "daemon/stack_exec.h"
#include "daemon/stack_json.h"
#include "daemon/stack_routes.h"
#include "editor/compose_hash.h"
#include "engine/json.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"
#include "ops/live_status.h"
#include "ops/stack_locks.h"
#include "stack/names.h"

namespace quorl::daemon {

namespace {

// This is the wait given to live status lookups for both the list and the detail, so slow engines
// bound each answer's delay.
constexpr auto kStatusWait = std::chrono::seconds(2);
// Only the address of this constant matters. markRollback stores it as a context key and
// isRollback looks it up, so no other key can collide with it.
const char kRollbackKey = 0;

// What a stack's answer reads from its texts alone (parsing them is most of
// the work of a list), kept per stack while its texts stay the same.
struct DocParts {
  std::string compose, env, director;  // the texts these were read from
  std::vector<compose::Attachment> attachments;
  std::vector<ServiceView> views;  // without live data
  std::string networkMode;
};

// On a hit, get returns the shared parts, but only when all three texts match those the parts were
// built from. On a miss, it parses outside the lock, so a slow parse does not block other stacks,
// then stores the result under the lock. Two concurrent misses for one stack both parse, and the
// later store replaces the earlier.
class DocCache {
 public:
  std::shared_ptr<const DocParts> get(DirectorAttachments& director, const stack::Stack& st) {
    {
      std::lock_guard lk(mu_);
      auto it = parts_.find(st.name);
      if (it != parts_.end() && it->second->compose == st.compose && it->second->env == st.env &&
          it->second->director == st.director) {
        return it->second;
      }
    }
    auto p = std::make_shared<DocParts>();
    p->compose = st.compose;
    p->env = st.env;
    p->director = st.director;
    // A director text gives the attachments through the director reader. Without one, the compose
    // file's attached networks are used, with service interfaces named.
    if (!st.director.empty()) {
      p->attachments = director.Read(st.director);
    } else if (auto atts = compose::AttachedNetworks(st.compose)) {
      p->attachments = nameServiceIfaces(*atts);
    }
    p->views = TrimSpace(st.director).empty() ? composeServiceViews(st) : directorServiceViews(st);
    p->networkMode = compose::NetworkMode(st.compose);
    std::lock_guard lk(mu_);
    // Reaching kMaxEntries empties the whole map rather than evicting one entry, which keeps
    // memory bounded. Every stack is then reparsed on its next request.
    if (parts_.size() >= kMaxEntries) parts_.clear();
    parts_[st.name] = p;
    return p;
  }

 private:
  static constexpr std::size_t kMaxEntries = 4096;
  std::mutex mu_;  // guards parts_
  std::map<std::string, std::shared_ptr<const DocParts>> parts_;
};

DocCache& docCache() {
  static DocCache* c = new DocCache();  // lives as long as the process
  return *c;
}

// Each call records a health observation, then builds the stack's JSON from the cached parts plus
// live status. detail is false for the list, which redacts secrets in env, and true for the detail
// page, which adds the compose hash, parse error, no-named-networks flag and stashed networks.
nlohmann::ordered_json stackRecord(Server& s, const stack::Stack& st, engine::StackStatus& status,
                                   bool detail) {
  s.health().Observe(st.name, status, RealClock().Now());
  std::shared_ptr<const DocParts> parts = docCache().get(s.director(), st);
  const std::vector<compose::Attachment>& atts = parts->attachments;
  // The views are copied because the cached parts are shared and const across requests; live
  // status is attached only to this copy.
  std::vector<ServiceView> views = parts->views;
  attachStatus(views, status);

  nlohmann::ordered_json j = stackToJson(st);
  if (!detail) j["env"] = redactSecrets(st.env);
  nlohmann::ordered_json sj;
  engine::to_json(sj, status);
  j["status"] = sj;
  if (std::string busy = ops::stackOps().busyWith(st.name); !busy.empty()) j["busy"] = busy;
  if (detail) {
    if (std::string h = editor::ComposeHash(st); !h.empty()) j["composeHash"] = h;
  }
  if (!views.empty()) j["services"] = toJson(views);
  if (std::string lh = linkHost(views); !lh.empty()) j["linkHost"] = lh;
  // The network, IP and MAC fields come from the first attachment only; the full list goes under
  // "networks".
  if (!atts.empty()) {
    const compose::Attachment& first = atts.front();
    if (!first.Network.empty()) j["network"] = first.Network;
    if (!first.IP.empty()) j["networkIp"] = first.IP;
    if (!first.MAC.empty()) j["networkMac"] = first.MAC;
    nlohmann::json nets = atts;
    j["networks"] = nlohmann::ordered_json(nets);
    if (ownAddress(first.Network)) j["ownAddress"] = true;
  }
  if (!parts->networkMode.empty()) j["networkMode"] = parts->networkMode;
  if (detail) {
    if (compose::NoNamedNetworks(st.compose)) j["noNamedNetworks"] = true;
    // The page shows why a compose file it cannot read has no services.
    if (TrimSpace(st.director).empty()) {
      if (std::string e = compose::ParseProblem(st.compose); !e.empty()) j["composeError"] = e;
    }
    if (auto stashed = compose::StashedNetworks(st.compose); stashed && !stashed->empty()) {
      nlohmann::json sn = *stashed;
      j["stashedNetworks"] = nlohmann::ordered_json(sn);
    }
  }
  j["restart"] = s.restartViews().Restart(st, *s.backendFor(st));
  j["recovery"] = s.restartViews().Recovery(st);
  return j;
}

}  // namespace

void markRollback(http::Request& r) {
  r.SetContext(Context::WithValue(r.ctx() ? r.ctx() : Context::Background(), &kRollbackKey, true));
}

bool isRollback(const http::Request& r) {
  return r.ctx() && r.ctx()->Value(&kRollbackKey) != nullptr;
}

void Server::handleStackExec(http::ResponseWriter& w, http::Request& r) {
  stackExec(*this, w, r, r.PathValue("name"));
}

// List's entries are replaced by Get's full record when it succeeds; otherwise the listed entry is
// kept as is.
void Server::handleStacksList(http::ResponseWriter& w, http::Request&) {
  auto listed = manager().List();
  if (!listed) {
    replyErr(w, httpError(500, fmt::format("{}", listed.error())));
    return;
  }
  std::vector<stack::Stack> stacks = std::move(*listed);
  for (stack::Stack& st : stacks) {
    if (auto full = manager().Get(st.name)) st = std::move(*full);
  }
  std::vector<ops::LiveStatus::Ask> asks;
  asks.reserve(stacks.size());
  // Each ask holds a pointer into stacks, so the vector must not change size until getAll returns.
  // statuses[i] then belongs to stacks[i].
  for (const stack::Stack& st : stacks) asks.push_back({backendFor(st), &st});
  std::vector<engine::StackStatus> statuses = live().getAll(asks, kStatusWait);

  // out starts as an empty array, so no stacks answers "[]" rather than null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < stacks.size(); ++i) {
    out.push_back(stackRecord(*this, stacks[i], statuses[i], false));
  }
  writeJSON(w, out);
}

void Server::stackDetail(http::ResponseWriter& w, http::Request& r) {
  auto st = manager().Get(r.PathValue("name"));
  if (!st) {
    http::Error(w, "Stack not found", 404);
    return;
  }
  // Unlike the list, the detail asks the live status for a single stack.
  engine::StackStatus status = live().get(backendFor(*st), *st, kStatusWait);
  writeJSON(w, stackRecord(*this, *st, status, true));
}

}  // namespace quorl::daemon
