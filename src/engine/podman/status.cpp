// Stack status and used host ports.
#include "engine/podman/status.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "engine/podman/backend.h"
#include "engine/podman/health.h"
#include "engine/podman/labels.h"
#include "stack/stack.h"

namespace quorl::podman {
namespace {

// Jail probes run under a limit of their own so a caller's short deadline
// does not cut them short.
constexpr std::chrono::seconds kAddressLimit{3};

// Collects the container's networks that are missing from addrs, in network order, and asks for
// the reason of the first one only. Example: networks a and b with an address on b alone give
// "<reason for a> (its other network is fine)". With no address at all the result is just the
// reason, and with every network addressed it is "".
std::string addressDetail(const LibpodContainer& c, const std::map<std::string, std::string>& addrs,
                          const NoAddressFunc& reasonOf) {
  std::vector<std::string> missing;
  for (const auto& n : c.networks) {
    if (!addrs.contains(n)) missing.push_back(n);
  }
  if (missing.empty()) return "";
  std::string reason = reasonOf ? reasonOf(missing.front()) : "";
  if (missing.size() == c.networks.size()) return reason;
  std::size_t withAddress = c.networks.size() - missing.size();
  return fmt::format("{} (its other {} fine)", reason,
                     withAddress == 1 ? "network is" : "networks are");
}

}  // namespace

// The list is set even when empty, so callers can tell this case from an unknown status. up counts
// the containers podman reports running; running counts those still "running" after the health
// judgement. So one running container judged "starting" turns a stack of two into "partial".
engine::StackStatus aggregateStatus(const std::vector<LibpodContainer>& cs,
                                    const StatusParts& parts) {
  engine::StackStatus out;
  out.containers.emplace();
  if (cs.empty()) {
    out.state = "stopped";
    return out;
  }
  std::size_t up = 0, running = 0;
  for (const auto& c : cs) {
    engine::ContainerStatus s;
    s.name = nameOf(c);
    s.id = c.id;
    s.service = serviceOf(c);
    s.state = c.state;
    for (const auto& p : c.ports) {
      if (p.hostPort >= 1) s.ports.push_back({p.hostPort, p.containerPort, p.protocol});
    }
    s.exposed = exposedTCP(c);
    s.restarts = c.restarts;
    s.exitCode = c.exitCode;
    if (parts.addresses) s.addresses = parts.addresses(c);
    if (parts.address) s.address = parts.address(c);
    if (c.state == "running") {
      ++up;
      if (parts.health) std::tie(s.state, s.detail) = parts.health(c);
    } else if (c.exited && c.exitCode != 0) {
      // Reached only for an exit with a non-zero code; a clean exit keeps an empty detail.
      if (c.restarts >= 1) {
        s.detail = fmt::format("exited with code {} after {} restart{} -- see Logs", c.exitCode,
                               c.restarts, c.restarts == 1 ? "" : "s");
      } else {
        s.detail = fmt::format("exited with code {} -- see Logs", c.exitCode);
      }
    }
    // A health detail takes precedence: the address reason is added only to a container that is
    // still running and has no detail.
    if (s.state == "running" && s.detail.empty() && !c.networks.empty()) {
      s.detail = addressDetail(c, s.addresses, parts.noAddressReason);
    }
    if (s.state == "running") ++running;
    out.containers->push_back(std::move(s));
  }
  if (running == cs.size()) {
    out.state = "running";
  } else if (up == 0) {
    out.state = "stopped";
  } else {
    out.state = "partial";
  }
  return out;
}

// Lease files come first. Only a running container with a network still unaddressed pays for the
// slower lookups: first the result cache, then the jail's addresses, which MatchAddresses fits to
// the remaining networks using each network's defined subnet. A stopped container gets whatever
// the leases hold.
std::map<std::string, std::string> containerAddresses(const Backend& b, const LibpodContainer& c) {
  std::map<std::string, std::string> out;
  if (c.id.empty() || c.networks.empty()) return out;
  const hostnet::Host& net = b.net();
  bool missing = false;
  for (const auto& n : c.networks) {
    auto a = net.AddressOf(n, c.id);
    if (a.empty()) {
      missing = true;
    } else {
      out[n] = a;
    }
  }
  if (!missing || c.state != "running") return out;
  // Built on the background context, so the caller's cancellation does not reach the probes
  // either.
  auto ctx = Context::WithTimeout(Context::Background(), kAddressLimit, b.clock());
  for (const auto& n : c.networks) {
    if (out.contains(n)) continue;
    auto a = net.ResultAddressOf(n, c.id);
    if (!a.empty()) out[n] = a;
  }
  auto jailAddrs = b.probes().jailAddresses(ctx, c.id);
  hostnet::MatchAddresses(jailAddrs, c.networks, out,
                          [&net](const std::string& n) { return net.DefinedSubnet(n); });
  return out;
}

// Network order decides, and the first network with a lease address wins. No id, or no lease for a
// stopped or network-less container, gives "".
std::string containerAddress(const Backend& b, const LibpodContainer& c) {
  if (c.id.empty()) return "";
  for (const auto& n : c.networks) {
    auto a = b.net().AddressOf(n, c.id);
    if (!a.empty()) return a;
  }
  if (c.state != "running" || c.networks.empty()) return "";
  auto ctx = Context::WithTimeout(Context::Background(), kAddressLimit, b.clock());
  auto addrs = b.probes().jailAddresses(ctx, c.id);
  return addrs.empty() ? "" : addrs.front();
}

// A key counts when it parses as an integer and its protocol list includes "tcp" anywhere; e.g.
// "53" with udp and tcp is kept, while "443" with udp alone is not.
std::vector<std::int64_t> exposedTCP(const LibpodContainer& c) {
  std::vector<std::int64_t> out;
  for (const auto& [key, protos] : c.exposedPorts) {
    auto n = ParseInt(key);
    if (!n) continue;
    if (std::find(protos.begin(), protos.end(), "tcp") != protos.end()) out.push_back(*n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A failed container listing is not an error: the stack is reported "unknown" with no container
// list at all. The health lambda captures ctx by reference, which holds because aggregateStatus
// calls it before Status returns.
Result<engine::StackStatus> Backend::Status(const ContextPtr& ctx, const stack::Stack& st) {
  auto all = containers_.Get(ctx);
  if (!all) {
    engine::StackStatus unknown;
    unknown.state = "unknown";
    return unknown;
  }
  // The stack's containers in podman's order, as a listing filtered on the
  // project label would give them.
  std::vector<LibpodContainer> mine = (*all)->ofProject(projectOf(st.name));
  StatusParts parts;
  parts.health = [&](const LibpodContainer& c) {
    return serviceHealthWithin(*this, ctx, c, kStatusWindow);
  };
  parts.addresses = [this](const LibpodContainer& c) { return containerAddresses(*this, c); };
  parts.address = [this](const LibpodContainer& c) { return containerAddress(*this, c); };
  parts.noAddressReason = [this](const std::string& n) { return net().NoAddressReason(n); };
  return aggregateStatus(mine, parts);
}

// Lists all containers afresh rather than through the listing Status uses. Running, created and
// configured containers hold their ports. Each key is "hostPort/protocol", with a missing protocol
// read as tcp, and when two containers claim one key the later one in the listing names it.
Result<engine::PortMap> Backend::UsedPorts(const ContextPtr& ctx) {
  http::Query q;
  q.Set("all", "true");
  auto resp = http().Do(ctx, "GET", "containers/json", q);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) {
    return Failf("libpod containers/json: unexpected status {}", statusLine(resp->status));
  }
  auto list = decodeContainers(resp->body);
  if (!list) return std::unexpected(list.error());
  engine::PortMap out;
  for (const auto& c : *list) {
    if (c.state != "running" && c.state != "created" && c.state != "configured") continue;
    for (const auto& p : c.ports) {
      if (p.hostPort < 1) continue;
      out[fmt::format("{}/{}", p.hostPort, p.protocol.empty() ? "tcp" : p.protocol)] = nameOf(c);
    }
  }
  return out;
}

}  // namespace quorl::podman
