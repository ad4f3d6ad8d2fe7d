/*
 * Finds what would stop a stack from getting its addresses and host ports. takenAddresses maps
 * network-and-address keys to the other stacks holding them, and clashes reports this stack's
 * addresses found in that map. The port checks key every port as port/protocol: hostPublishedPorts
 * and otherStackPorts gather published ports, and hostNetworkPorts lists what host-network
 * services will bind. conflicts joins them, reporting address clashes, then published ports, then
 * host-network ports, each tested against foreign containers, other stacks and host listeners in
 * that order. tcpInUse is a separate TCP probe of a numeric host address.
 */
#include "install/conflicts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/text.h"
#include "compose/networks.h"
#include "compose/services.h"

namespace quorl::install {

namespace {

std::string portKey(std::int64_t port, std::string_view proto) {
  // An empty protocol counts as tcp, so 8080 with no protocol and 8080/tcp share the key 8080/tcp.
  return fmt::format("{}/{}", port, proto.empty() ? "tcp" : proto);
}

}  // namespace

TakenAddresses takenAddresses(const std::vector<Neighbour>& others, std::string_view skip) {
  TakenAddresses out;
  for (const auto& n : others) {
    if (n.stack.name == skip) continue;
    for (const auto& [svc, atts] : compose::ServiceAttachments(n.stack.compose)) {
      for (const auto& a : atts) {
        for (const std::string* addr : {&a.IP, &a.IP6}) {
          // Pins are written by assignment, so they replace a running container's entry made
          // earlier, whether from this stack or an earlier one.
          if (!addr->empty()) out[a.Network + "|" + *addr] = {n.stack.name, svc, true};
        }
      }
    }
    // A stack with no known status adds only its pins.
    if (!n.status || !n.status->containers) continue;
    for (const auto& c : *n.status->containers) {
      for (const auto& [net, addr] : c.addresses) {
        if (addr.empty()) continue;
        out.try_emplace(net + "|" + addr, AddrHolder{n.stack.name, c.service, false});
      }
    }
  }
  return out;
}

std::string clashText(std::string_view service, std::string_view address,
                      std::string_view network, const AddrHolder& holder, std::string_view hint) {
  std::string who = holder.Pinned ? "is " + holder.Stack + "'s address"
                                  : "is in use by " + holder.Stack;
  // The service is named only when it differs from the stack name.
  if (!holder.Service.empty() && holder.Service != holder.Stack) {
    who += " (" + holder.Service + ")";
  }
  return fmt::format("{} on {} {} -- give {} another address {}", address, network, who, service,
                     hint);
}

std::vector<std::string> clashes(const stack::Stack& st, const TakenAddresses& taken,
                                 std::string_view hint) {
  std::vector<std::string> out;
  for (const auto& [svc, atts] : compose::ServiceAttachments(st.compose)) {
    for (const auto& a : atts) {
      for (const std::string* addr : {&a.IP, &a.IP6}) {
        if (addr->empty()) continue;
        if (auto it = taken.find(a.Network + "|" + *addr); it != taken.end()) {
          out.push_back(clashText(svc, *addr, a.Network, it->second, hint));
        }
      }
    }
  }
  // Sorted so the order does not depend on map iteration; each text begins with the address.
  std::sort(out.begin(), out.end());
  return out;
}

bool onlyOwnAddresses(const std::vector<compose::Attachment>& atts, const OwnAddressTest& own) {
  // An empty list gives false, so a service with no attachments still counts as publishing; a null
  // test gives false too.
  if (atts.empty() || !own) return false;
  return std::all_of(atts.begin(), atts.end(),
                     [&](const compose::Attachment& a) { return own(a.Network); });
}

std::vector<compose::PortMap> hostPublishedPorts(std::string_view compose,
                                                 const compose::Env& env,
                                                 const OwnAddressTest& own) {
  std::map<std::string, std::vector<compose::Attachment>> atts;
  // Attachments are read only when there is a test to apply; with none, atts stays empty and every
  // service's ports count.
  if (own) atts = compose::ServiceAttachments(compose);
  std::vector<compose::PortMap> out;
  for (const auto& s : compose::ParseServices(compose, env)) {
    if (auto it = atts.find(s.Name); it != atts.end() && onlyOwnAddresses(it->second, own)) {
      continue;
    }
    out.insert(out.end(), s.Ports.begin(), s.Ports.end());
  }
  return out;
}

std::vector<HostPort> hostNetworkPorts(const stack::Stack& st, int webPort,
                                       const ExposedPorts& exposed) {
  std::vector<HostPort> out;
  for (const auto& s : compose::ParseServices(st.compose, st.EnvMap())) {
    // Only services in host network mode that name an image can bind anything here.
    if (!s.NetworkHost || s.Image.empty()) continue;
    // The stack name is lower-cased, e.g. stack Pi and service dns give pi_dns_1.
    const std::string container = ToLower(st.name) + "_" + s.Name + "_1";
    // The web port comes first for each service and is not checked against the image's ports;
    // conflicts drops repeated keys.
    if (webPort > 0) out.push_back({portKey(webPort, "tcp"), webPort, "tcp", s.Name, container});
    if (!exposed) continue;
    // A null callback, or an image whose ports are unknown, leaves only the web port.
    auto ports = exposed(s.Image);
    if (!ports) continue;
    for (const auto& e : *ports) {
      // "53/udp" splits into 53 and udp, and "80" has no slash so it becomes tcp; "x/tcp" fails
      // ParseInt and is skipped, as are ports outside 1 to 65535.
      auto [portText, proto, _] = Cut(e, "/");
      auto port = ParseInt(portText);
      if (!port || *port < 1 || *port > 65535) continue;
      std::string protocol = proto.empty() ? "tcp" : std::string(proto);
      out.push_back({portKey(*port, protocol), static_cast<int>(*port), protocol, s.Name,
                     container});
    }
  }
  return out;
}

std::map<std::string, std::string> otherStackPorts(const std::vector<Neighbour>& others,
                                                   std::string_view skip,
                                                   const OwnAddressTest& own) {
  std::map<std::string, std::string> out;
  for (const auto& n : others) {
    if (n.stack.name == skip) continue;
    // Whether it should run decides, not whether its containers do.
    if (!n.stack.state || n.stack.state->desired_state != "running") continue;
    for (const auto& p : hostPublishedPorts(n.stack.compose, n.stack.EnvMap(), own)) {
      // Written by assignment, so when two stacks publish one key the later one in others is
      // named.
      out[portKey(p.Host, p.Proto)] = n.stack.name;
    }
  }
  return out;
}

bool tcpInUse(std::string_view host, int port, std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The numeric flags keep getaddrinfo from doing a name lookup; a host name fails here and reads
  // as not in use.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // An IPv6 address may come in brackets, as in a URL.
  std::string h(Trim(host, "[]")), p = std::to_string(port);
  // Only the first resolved address is tried.
  if (::getaddrinfo(h.c_str(), p.c_str(), &hints, &res) != 0 || res == nullptr) return false;
  // Non-blocking, so the wait for the connect can be bounded by limit through poll.
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  bool inUse = false;
  if (fd >= 0) {
    int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
    // A connect that completes at once means something listens.
    if (rc == 0) {
      inUse = true;
    } else if (errno == EINPROGRESS) {
      pollfd pfd{fd, POLLOUT, 0};
      // Writable within the limit means the handshake ended, and SO_ERROR then tells success (0)
      // from refusal; a timeout or any other connect error reads as free.
      if (::poll(&pfd, 1, static_cast<int>(limit.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        inUse = err == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return inUse;
}

std::vector<std::string> conflicts(const stack::Stack& st, const std::vector<Neighbour>& others,
                                   const std::optional<engine::StackStatus>& own,
                                   const PortProbe& probe, std::string_view hint) {
  // Address clashes come first in the result, in their sorted order.
  std::vector<std::string> out = clashes(st, takenAddresses(others, st.name), hint);
  std::vector<compose::PortMap> published =
      hostPublishedPorts(st.compose, st.EnvMap(), probe.ownAddress);
  // With nothing published and no host-network ports, only address clashes can apply.
  if (published.empty() && probe.hostNetwork.empty()) return out;
  std::set<std::string> ownPorts;
  std::map<std::string, bool> runningByName, runningByService;
  if (own && own->containers) {
    for (const auto& c : *own->containers) {
      bool running = c.state == "running";
      runningByName[c.name] = running;
      if (!c.service.empty()) runningByService[c.service] = running;
      // Host ports that the stack's own containers already publish, whatever their state, are
      // never reported.
      for (const auto& p : c.ports) ownPorts.insert(portKey(p.hostPort, p.protocol));
    }
  }
  std::map<std::string, std::string> stackPorts =
      otherStackPorts(others, st.name, probe.ownAddress);
  // Lower-cased the way container names are built, e.g. Web gives web_, so web_app_1 counts as
  // this stack's own.
  std::string prefix = ToLower(st.name) + "_";
  auto foreign = [&](const std::string& key) -> const std::string* {
    auto it = probe.usedPorts.find(key);
    if (it == probe.usedPorts.end() || it->second.starts_with(prefix)) return nullptr;
    return &it->second;
  };
  for (const auto& p : published) {
    std::string key = portKey(p.Host, p.Proto);
    if (ownPorts.contains(key)) continue;
    // Precedence is a foreign container, then another stack, then a host listener, and only the
    // first match is reported for a port.
    if (const std::string* c = foreign(key)) {
      out.push_back(fmt::format(
          "port {} is already published by container {} -- stop it or change this stack's port",
          key, Quote(*c)));
    } else if (auto s = stackPorts.find(key); s != stackPorts.end()) {
      out.push_back(fmt::format(
          "port {} is already used by the stack {} -- stop it or change this stack's port", key,
          Quote(s->second)));
    } else if ((p.Proto.empty() || p.Proto == "tcp") && probe.hostListens &&
               probe.hostListens(static_cast<int>(p.Host))) {
      out.push_back(fmt::format(
          "port {} is already in use by a process on the host -- free it or change this stack's "
          "port",
          key));
    }
  }
  std::set<std::string> seen;
  for (const HostPort& h : probe.hostNetwork) {
    // Its own running container already binds it.
    if (auto it = runningByName.find(h.container); it != runningByName.end() && it->second) {
      continue;
    }
    // A running container of the same service also counts when the container name does not match.
    if (auto it = runningByService.find(h.service); it != runningByService.end() && it->second) {
      continue;
    }
    // seen makes each key be checked and probed once, so a web port the image also exposes, or a
    // second service on the same image, adds nothing more.
    if (ownPorts.contains(h.key) || !seen.insert(h.key).second) continue;
    if (const std::string* c = foreign(h.key)) {
      out.push_back(fmt::format(
          "port {} ({}, network_mode: host) is already published by container {}", h.key,
          h.service, Quote(*c)));
    } else if (auto s = stackPorts.find(h.key); s != stackPorts.end()) {
      out.push_back(fmt::format("port {} ({}, network_mode: host) is already used by the stack {}",
                                h.key, h.service, Quote(s->second)));
    } else if (h.proto == "tcp" && probe.hostListens && probe.hostListens(h.port)) {
      out.push_back(fmt::format(
          "port {} is already in use on the host, and {} runs on the host network so it can't "
          "bind it -- another stack with the same sidecar? stop it or move this stack off "
          "network_mode: host",
          h.key, Quote(h.service)));
    }
  }
  return out;
}

}  // namespace quorl::install
