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
          if (!addr->empty()) out[a.Network + "|" + *addr] = {n.stack.name, svc, true};
        }
      }
    }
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
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, std::string> otherStackPorts(const std::vector<Neighbour>& others,
                                                   std::string_view skip) {
  std::map<std::string, std::string> out;
  for (const auto& n : others) {
    if (n.stack.name == skip) continue;
    for (const auto& s : compose::ParseServices(n.stack.compose, n.stack.EnvMap())) {
      for (const auto& p : s.Ports) out.try_emplace(portKey(p.Host, p.Proto), n.stack.name);
    }
  }
  return out;
}

bool tcpInUse(std::string_view host, int port, std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string h(host), p = std::to_string(port);
  if (::getaddrinfo(h.c_str(), p.c_str(), &hints, &res) != 0 || res == nullptr) return false;
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  bool inUse = false;
  if (fd >= 0) {
    int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
    if (rc == 0) {
      inUse = true;
    } else if (errno == EINPROGRESS) {
      pollfd pfd{fd, POLLOUT, 0};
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
  std::vector<std::string> out = clashes(st, takenAddresses(others, st.name), hint);
  std::vector<compose::PortMap> published;
  for (const auto& s : compose::ParseServices(st.compose, st.EnvMap())) {
    published.insert(published.end(), s.Ports.begin(), s.Ports.end());
  }
  if (published.empty()) return out;
  std::set<std::string> ownPorts;
  if (own && own->containers) {
    for (const auto& c : *own->containers) {
      for (const auto& p : c.ports) ownPorts.insert(portKey(p.hostPort, p.protocol));
    }
  }
  std::map<std::string, std::string> stackPorts = otherStackPorts(others, st.name);
  std::string prefix = ToLower(st.name) + "_";
  for (const auto& p : published) {
    std::string key = portKey(p.Host, p.Proto);
    if (ownPorts.contains(key)) continue;
    if (auto it = probe.usedPorts.find(key);
        it != probe.usedPorts.end() && !it->second.starts_with(prefix)) {
      out.push_back(fmt::format(
          "port {} is already published by container {} -- stop it or change this stack's port",
          key, Quote(it->second)));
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
  return out;
}

}  // namespace quorl::install
