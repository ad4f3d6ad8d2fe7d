// Server lifecycle: accept loops, connection threads, the hang-up watcher
// and graceful shutdown. The per-connection protocol is in server_conn.cpp.
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "http/server_internal.h"

namespace quorl::http {

namespace internal {

DisconnectWatcher::DisconnectWatcher() = default;

DisconnectWatcher::~DisconnectWatcher() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  if (thread_.joinable()) {
    wake();
    thread_.join();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void DisconnectWatcher::wake() {
  std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

std::uint64_t DisconnectWatcher::Watch(int fd, ContextPtr ctx) {
  std::lock_guard lock(mu_);
  if (!thread_.joinable()) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { loop(); });
  }
  std::uint64_t id = nextId_++;
  watched_.emplace(id, std::pair{fd, std::move(ctx)});
  wake();
  return id;
}

void DisconnectWatcher::Unwatch(std::uint64_t id) {
  std::lock_guard lock(mu_);
  watched_.erase(id);
  // The poll in progress may still hold the descriptor; results for ids
  // that are gone are ignored, so a reused descriptor number is never
  // mistaken for this one.
  wake();
}

void DisconnectWatcher::loop() {
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> ids;
  for (;;) {
    fds.clear();
    ids.clear();
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      fds.push_back({wakeFd_, POLLIN, 0});
      ids.push_back(0);
      for (auto& [id, w] : watched_) {
        fds.push_back({w.first, POLLRDHUP, 0});
        ids.push_back(id);
      }
    }
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) continue;
    if (fds[0].revents) {
      std::uint64_t v;
      (void)!::read(wakeFd_, &v, sizeof v);
    }
    std::vector<ContextPtr> hungUp;
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) continue;
        auto it = watched_.find(ids[i]);
        if (it == watched_.end()) continue;
        hungUp.push_back(std::move(it->second.second));
        watched_.erase(it);
      }
    }
    for (auto& ctx : hungUp) ctx->Cancel();
  }
}

}  // namespace internal

Server::State::State(Handler h, ServerOptions o) : handler(std::move(h)), opts(std::move(o)) {
  base = opts.baseContext ? opts.baseContext : Context::Background();
  int p[2];
  if (::pipe2(p, O_CLOEXEC) == 0) {
    stopRead = p[0];
    stopWrite = p[1];
  }
}

Server::State::~State() {
  if (stopRead >= 0) ::close(stopRead);
  if (stopWrite >= 0) ::close(stopWrite);
}

bool Server::State::Stopping() const {
  std::lock_guard lock(mu);
  return stopping;
}

void Server::State::SetIdle(std::uint64_t id, bool idle) {
  std::lock_guard lock(mu);
  if (auto it = conns.find(id); it != conns.end()) it->second.idle = idle;
}

void Server::State::MarkHijacked(std::uint64_t id) {
  std::lock_guard lock(mu);
  if (auto it = conns.find(id); it != conns.end()) {
    it->second.hijacked = true;
    it->second.fd = -1;
  }
  changed.notify_all();
}

void Server::State::Reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu);
    done.swap(finished);
  }
  for (auto& t : done) t.join();
}

void Server::State::StartConn(int fd, bool viaUnix, std::string remote) {
  auto accepted = std::chrono::steady_clock::now();
  std::lock_guard lock(mu);
  if (stopping) {
    ::close(fd);
    return;
  }
  std::uint64_t id = nextConn++;
  auto& rec = conns[id];
  rec.fd = fd;
  rec.thread = std::thread([this, id, fd, viaUnix, remote = std::move(remote), accepted] {
    try {
      ServeConn(id, fd, viaUnix, remote, accepted);
    } catch (const std::exception& e) {
      Logf("http: connection from {}: {}", remote, e.what());
    }
    std::lock_guard lock(mu);
    auto it = conns.find(id);
    if (it->second.fd >= 0) ::close(it->second.fd);
    finished.push_back(std::move(it->second.thread));
    conns.erase(it);
    changed.notify_all();
  });
}

Server::Server(Handler handler, ServerOptions options)
    : s_(std::make_shared<State>(std::move(handler), std::move(options))) {}

Server::~Server() {
  Close();
  std::unique_lock lock(s_->mu);
  s_->changed.wait(lock, [&] { return s_->conns.empty() && s_->serving == 0; });
  lock.unlock();
  s_->Reap();
}

Status Server::ListenAndServe(std::string_view address) {
  QUORL_ASSIGN_OR_RETURN(Listener l, Listener::Tcp(address));
  return Serve(std::move(l));
}

Status Server::Serve(Listener listener) {
  State& s = *s_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return Fail("http: Server closed", ErrorKind::kCanceled);
    ++s.serving;
  }
  Status result = Ok();
  for (;;) {
    s.Reap();
    pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {s.stopRead, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Fail(ErrnoError("http: poll"));
      break;
    }
    if (fds[1].revents) break;  // shutting down
    if (!fds[0].revents) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors: give running connections a moment to end.
        Logf("http: accept error: {}; retrying in 100ms", ErrnoError("accept", err));
        pollfd stop{s.stopRead, POLLIN, 0};
        ::poll(&stop, 1, 100);
        continue;
      }
      result = Fail(ErrnoError("http: accept", err));
      break;
    }
    std::string remote = "@";
    if (!listener.isUnix()) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char host[64] = {};
      if (ss.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        remote = std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
      } else if (ss.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        std::string h = host;
        // An IPv4 client of a dual-stack socket reads as plain IPv4.
        if (h.starts_with("::ffff:") && h.find('.') != std::string::npos) {
          remote = h.substr(7) + ":" + std::to_string(ntohs(in6->sin6_port));
        } else {
          remote = "[" + h + "]:" + std::to_string(ntohs(in6->sin6_port));
        }
      }
    }
    s.StartConn(fd, listener.isUnix(), std::move(remote));
  }
  {
    std::lock_guard lock(s.mu);
    --s.serving;
    s.changed.notify_all();
  }
  return result;
}

Status Server::Shutdown(std::chrono::nanoseconds limit) {
  State& s = *s_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(s.mu);
  if (!s.stopping) {
    s.stopping = true;
    // Wakes the accept loops and every idle connection at once.
    ::close(s.stopWrite);
    s.stopWrite = -1;
  }
  auto busy = [&] {
    if (s.serving > 0) return true;
    for (auto& [id, c] : s.conns) {
      if (!c.hijacked) return true;
    }
    return false;
  };
  bool done = s.changed.wait_until(lock, deadline, [&] { return !busy(); });
  lock.unlock();
  s.Reap();
  if (!done) return Fail("http: shutdown: requests still running at the time limit",
                         ErrorKind::kDeadlineExceeded);
  return Ok();
}

void Server::Close() {
  State& s = *s_;
  std::lock_guard lock(s.mu);
  if (!s.stopping) {
    s.stopping = true;
    ::close(s.stopWrite);
    s.stopWrite = -1;
  }
  for (auto& [id, c] : s.conns) {
    if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  }
}

std::size_t Server::OpenConnections() const {
  std::lock_guard lock(s_->mu);
  return s_->conns.size();
}

}  // namespace quorl::http
