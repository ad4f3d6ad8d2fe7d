// What holds host ports and addresses, for the install's and the start's
// conflict checks and for GET /api/ports/free: the other stacks from the
// store with their last status from the live status cache, the default
// engine's containers and the host's own listeners.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "daemon/server.h"
#include "daemon/service_views.h"
#include "hostexec/runner.h"
#include "http/request.h"
#include "http/response.h"
#include "install/conflicts.h"
#include "install/listeners.h"
#include "install/preflight.h"
#include "names/web_port.h"

namespace quorl::daemon {

namespace {

constexpr auto kFreePortsLimit = std::chrono::seconds(10);

// Where host ports are probed: QUORL_HOST_ADDR, else the loopback address.
std::string probeHost() {
  const char* env = std::getenv("QUORL_HOST_ADDR");
  return env != nullptr && *env != '\0' ? env : "127.0.0.1";
}

install::OwnAddressTest ownAddressTest() {
  return [](const std::string& network) { return ownAddress(network); };
}

// The other stacks with their last known status (the live cache's, no
// stack waits for its engine).
std::vector<install::Neighbour> neighbours(Server& s, std::string_view skip) {
  std::vector<install::Neighbour> out = otherStacks(s, skip);
  std::vector<ops::LiveStatus::Ask> asks;
  for (const auto& n : out) asks.push_back({s.backendFor(n.stack), &n.stack});
  std::vector<engine::StackStatus> statuses = s.live().getAll(asks, std::chrono::nanoseconds(0));
  for (std::size_t i = 0; i < out.size() && i < statuses.size(); ++i) {
    if (statuses[i].containers) out[i].status = std::move(statuses[i]);
  }
  return out;
}

}  // namespace

std::vector<install::Neighbour> otherStacks(Server& s, std::string_view skip, bool onlyRunning) {
  std::vector<install::Neighbour> out;
  auto list = s.manager().List();
  if (!list) return out;
  for (const auto& entry : *list) {
    if (entry.name == skip) continue;
    if (onlyRunning && (!entry.state || entry.state->desired_state != "running")) continue;
    if (auto full = s.manager().Get(entry.name)) out.push_back({std::move(*full), std::nullopt});
  }
  return out;
}

std::vector<std::string> stackConflicts(Server& s, const ContextPtr& ctx, const stack::Stack& st,
                                        std::string_view hint) {
  std::vector<install::Neighbour> others = neighbours(s, st.name);
  install::PortProbe probe;
  probe.ownAddress = ownAddressTest();
  engine::BackendPtr backend = s.backendFor(st);
  auto* exposer = dynamic_cast<engine::ImageExposer*>(backend.get());
  probe.hostNetwork = install::hostNetworkPorts(
      st, names::WebPortHint(st.compose, st.EnvMap()),
      [&](const std::string& image) -> std::optional<std::vector<std::string>> {
        if (exposer == nullptr) return std::nullopt;
        auto ports = exposer->ImageExposedPorts(ctx, image);
        if (!ports) return std::nullopt;
        return *ports;
      });
  // Without ports to check no engine is asked anything.
  if (probe.hostNetwork.empty() &&
      install::hostPublishedPorts(st.compose, st.EnvMap(), probe.ownAddress).empty()) {
    return install::conflicts(st, others, std::nullopt, probe, hint);
  }
  if (auto used = s.primaryBackend()->UsedPorts(ctx)) probe.usedPorts = std::move(*used);
  probe.hostListens = [host = probeHost()](int port) { return install::tcpInUse(host, port); };
  std::optional<engine::StackStatus> own;
  if (auto status = backend->Status(ctx, st)) own = std::move(*status);
  return install::conflicts(st, others, own, probe, hint);
}

namespace {

// The checks before a start: bind folders made, then the conflicts. The
// address chooser's note and the kept addresses stay the least until LAN
// networks exist.
class StartChecks : public ops::AddressPlan {
 public:
  explicit StartChecks(Server& s) : s_(s) {}
  std::vector<std::string> Preflight(const ContextPtr& ctx, const stack::Stack& st) override {
    std::vector<std::string> problems =
        install::provisionBindDirs(st, st.EnvMap(), s_.quorlRoot(),
                                   s_.doctor().HostMode() == doctor::kHostMode);
    for (auto& c : stackConflicts(s_, ctx, st, "in the Services tab")) {
      problems.push_back(std::move(c));
    }
    return problems;
  }

 private:
  Server& s_;
};

}  // namespace

std::shared_ptr<ops::AddressPlan> preflightChecks(Server& s) {
  return std::make_shared<StartChecks>(s);
}

install::FreePorts Server::checkFreePorts(const ContextPtr& ctx,
                                          const std::vector<std::string>& specs) {
  install::PortHolders h;
  if (auto used = primaryBackend()->UsedPorts(ctx)) h.containers = std::move(*used);
  h.stacks = install::otherStackPorts(otherStacks(*this, "", true), "", ownAddressTest());
  h.listens = [host = probeHost()](int port, std::chrono::milliseconds limit) {
    return install::tcpInUse(host, port, limit);
  };
  h.listenerName = [](const ContextPtr& c, int port) {
    return install::ListenerName(c, port, hostexec::Default());
  };
  return install::CheckFreePorts(ctx, specs, h);
}

void Server::handleFreePorts(http::ResponseWriter& w, http::Request& r) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  std::string ports = r.query().Get("ports");
  if (!TrimSpace(ports).empty()) {
    ContextPtr ctx = Context::WithTimeout(r.ctx(), kFreePortsLimit);
    for (const auto& [key, view] : checkFreePorts(ctx, Split(ports, ","))) {
      nlohmann::ordered_json v;
      v["heldBy"] = view.heldBy;
      if (view.free != 0) v["free"] = view.free;
      answer[key] = std::move(v);
    }
    ctx->Cancel();
  }
  writeJSON(w, answer);
}

}  // namespace quorl::daemon
