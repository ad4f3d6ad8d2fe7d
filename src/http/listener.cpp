// Listening sockets: TCP on an address, and the Unix socket that is created
// private from the start and never taken from a daemon that still answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "http/server.h"

namespace quorl::http {

namespace {

std::string formatAddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "@";
}

int portOf(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return 0;
}

// Splits "host:port" / "[v6]:port" / ":port".
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return Failf(ErrorKind::kInvalid, "address {}: missing port", addr);
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.starts_with("[")) {
    if (!host.ends_with("]")) return Failf(ErrorKind::kInvalid, "address {}: bad IPv6 form", addr);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Failf(ErrorKind::kInvalid, "address {}: too many colons", addr);
  }
  if (port.empty()) return Failf(ErrorKind::kInvalid, "address {}: missing port", addr);
  return std::pair{std::string(host), std::string(port)};
}

}  // namespace

Listener::~Listener() {
  if (fd_ < 0) return;
  if (isUnix_) {
    struct stat st {};
    if (::lstat(address_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlink(address_.c_str());
    }
  }
  ::close(fd_);
}

Listener::Listener(Listener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      address_(std::move(o.address_)),
      port_(o.port_),
      isUnix_(o.isUnix_),
      dev_(o.dev_),
      ino_(o.ino_) {}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    Listener old(std::move(*this));
    fd_ = std::exchange(o.fd_, -1);
    address_ = std::move(o.address_);
    port_ = o.port_;
    isUnix_ = o.isUnix_;
    dev_ = o.dev_;
    ino_ = o.ino_;
  }
  return *this;
}

int Listener::Release() { return std::exchange(fd_, -1); }

Result<Listener> Listener::Tcp(std::string_view address) {
  QUORL_ASSIGN_OR_RETURN(auto hp, splitHostPort(address));
  auto& [host, port] = hp;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;  // no IPv6 on this host: every IPv4 address
    rc = getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) return Failf(ErrorKind::kInvalid, "listen tcp {}: {}", address, gai_strerror(rc));
  // A name with both kinds of address listens on IPv4 first, which is what
  // clients of "localhost" try first.
  std::vector<addrinfo*> order;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) order.push_back(ai);
  std::stable_partition(order.begin(), order.end(),
                        [](addrinfo* ai) { return ai->ai_family == AF_INET; });
  Error last("no usable address");
  for (addrinfo* ai : order) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = ErrnoError("socket");
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int zero = 0;  // ":port" serves IPv4 and IPv6 alike
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last = ErrnoError("bind");
      ::close(fd);
      continue;
    }
    freeaddrinfo(res);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    Listener l;
    l.fd_ = fd;
    l.address_ = formatAddr(reinterpret_cast<sockaddr*>(&ss));
    l.port_ = portOf(reinterpret_cast<sockaddr*>(&ss));
    return l;
  }
  freeaddrinfo(res);
  return Fail(Error::Wrap(fmt::format("listen tcp {}", address), last));
}

Result<Listener> Listener::Unix(const std::string& path) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sun.sun_path) {
    return Failf(ErrorKind::kInvalid, "listen unix {}: path too long", path);
  }
  std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
  auto* sa = reinterpret_cast<sockaddr*>(&sun);

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Failf(ErrorKind::kAlreadyExists,
                   "listen unix {}: a file that is not a socket is in the way", path);
    }
    // A daemon that still answers keeps its socket; only a dead one is replaced.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return Fail(ErrnoError("listen unix " + path + ": socket"));
    int rc;
    do {
      rc = ::connect(probe, sa, sizeof sun);
    } while (rc != 0 && errno == EINTR);
    int err = errno;
    ::close(probe);
    if (rc == 0) {
      return Failf(ErrorKind::kInUse, "listen unix {}: already in use by a running server", path);
    }
    if (err != ECONNREFUSED && err != ENOENT) {
      return Fail(Error::Wrap("listen unix " + path, ErrnoError("probe", err)));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(ErrnoError("listen unix " + path + ": remove stale socket"));
    }
  }

  // The socket is bound inside a private folder (mode 0700) next to its
  // place, made 0600 there and then renamed into place: it never exists with
  // wider permissions, and the process-wide umask, which other threads'
  // files depend on, is never touched.
  std::string dir = path.substr(0, path.rfind('/') + 1);
  std::string privTemplate = (dir.empty() ? std::string("./") : dir) + ".sock-XXXXXX";
  if (privTemplate.size() + 2 >= sizeof sun.sun_path) {
    return Failf(ErrorKind::kInvalid, "listen unix {}: path too long", path);
  }
  std::vector<char> privBuf(privTemplate.begin(), privTemplate.end());
  privBuf.push_back('\0');
  if (::mkdtemp(privBuf.data()) == nullptr) {
    return Fail(ErrnoError("listen unix " + path + ": private folder"));
  }
  std::string priv = privBuf.data();
  std::string tmpPath = priv + "/s";
  sockaddr_un tmpSun{};
  tmpSun.sun_family = AF_UNIX;
  std::memcpy(tmpSun.sun_path, tmpPath.c_str(), tmpPath.size() + 1);
  auto cleanup = [&] {
    ::unlink(tmpPath.c_str());
    ::rmdir(priv.c_str());
  };

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Error e = ErrnoError("listen unix " + path + ": socket");
    cleanup();
    return Fail(e);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&tmpSun), sizeof tmpSun) != 0) {
    Error e = ErrnoError("listen unix " + path + ": bind");
    ::close(fd);
    cleanup();
    return Fail(e);
  }
  if (::chmod(tmpPath.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::rename(tmpPath.c_str(), path.c_str()) != 0) {
    Error e = ErrnoError("listen unix " + path);
    ::close(fd);
    cleanup();
    return Fail(e);
  }
  ::rmdir(priv.c_str());
  Listener l;
  l.fd_ = fd;
  l.address_ = path;
  l.isUnix_ = true;
  if (::lstat(path.c_str(), &st) == 0) {
    l.dev_ = st.st_dev;
    l.ino_ = st.st_ino;
  }
  return l;
}

void IgnoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

std::size_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  // Past any cap worth computing with.
  constexpr rlim_t kPlenty = 1 << 20;
  return static_cast<std::size_t>(rl.rlim_cur == RLIM_INFINITY ? kPlenty
                                                               : std::min(rl.rlim_cur, kPlenty));
}

ConnectionCaps CapsForOpenFiles(std::size_t openFileLimit) {
  // The handlers' own descriptors (state files, podman's socket, pipes of
  // host commands, the terminal's) come out of the same limit.
  const std::size_t reserve = 64 + openFileLimit / 8;
  const std::size_t avail =
      std::max<std::size_t>(openFileLimit > reserve ? openFileLimit - reserve : 0, 16);
  ConnectionCaps caps;
  caps.local = std::clamp<std::size_t>(avail / 8, 4, 64);
  // More threads than this buy nothing on a small host and would only feed a flood.
  caps.tcp = std::min<std::size_t>(avail - caps.local, 1024);
  // One address may take a quarter: a reverse proxy carries every browser's
  // connections, an attacker from one address leaves room for the rest.
  caps.tcpPerClient = std::max<std::size_t>(caps.tcp / 4, 8);
  return caps;
}

}  // namespace quorl::http
