// Server lifecycle: accept loops, connection threads, the hang-up watcher
// and graceful shutdown. The per-connection protocol is in server_conn.cpp.
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "http/server_internal.h"

namespace quorl::http {

namespace internal {

// stop_ is set under mu_ before the eventfd write, so the loop sees it once woken and returns. The
// loop is joined before the descriptors it polls are closed. If Add was never called there is no
// thread to wake.
DisconnectWatcher::~DisconnectWatcher() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epollFd_ >= 0) ::close(epollFd_);
}

// A request that begins after a hang-up was already seen gets its context cancelled at once.
// Otherwise the context is stored so the loop can cancel it later. Cancel runs outside the lock.
void DisconnectWatcher::Watch::Begin(const ContextPtr& ctx) {
  std::unique_lock lock(mu_);
  if (hungUp_) {
    lock.unlock();
    ctx->Cancel();
    return;
  }
  current_ = ctx;
}

// Clears the stored context so a later hang-up cannot cancel a request that has ended.
void DisconnectWatcher::Watch::End() {
  std::lock_guard lock(mu_);
  current_.reset();
}

// The epoll instance, the eventfd and the thread are created on the first Add. The eventfd is
// registered with data 0, which the loop reads as a wake-up.
std::shared_ptr<DisconnectWatcher::Watch> DisconnectWatcher::Add(int fd) {
  auto w = std::make_shared<Watch>();
  w->fd_ = fd;
  std::lock_guard lock(mu_);
  if (!thread_.joinable()) {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
    thread_ = std::thread([this] { loop(); });
  }
  // The epoll data holds this id, not the descriptor, so events can be matched to watches by id.
  w->id_ = nextId_++;
  watched_.emplace(w->id_, w);
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLET;  // hang-ups only: pending request bytes never wake us
  ev.data.u64 = w->id_;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
  return w;
}

void DisconnectWatcher::Remove(const std::shared_ptr<Watch>& w) {
  if (!w) return;
  std::lock_guard lock(mu_);
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, w->fd_, nullptr);
  // An event already taken for this id finds it gone and is dropped, so a
  // reused descriptor number is never mistaken for this connection.
  watched_.erase(w->id_);
}

// Waits with no timeout. An epoll_wait failure other than EINTR ends the thread, and on EINTR n is
// -1 so no event is read. Hits are gathered under mu_, and their contexts are cancelled only after
// it is released.
void DisconnectWatcher::loop() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epollFd_, events, 64, -1);
    if (n < 0 && errno != EINTR) return;
    std::vector<std::shared_ptr<Watch>> hit;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == 0) {
          std::uint64_t v;
          (void)!::read(wakeFd_, &v, sizeof v);
          continue;
        }
        auto it = watched_.find(events[i].data.u64);
        if (it != watched_.end()) hit.push_back(it->second);
      }
    }
    for (auto& w : hit) {
      ContextPtr ctx;
      {
        std::lock_guard lock(w->mu_);
        // hungUp_ makes any later Begin cancel at once. current_ is moved out, so a context is
        // cancelled at most once per event.
        w->hungUp_ = true;
        ctx = std::move(w->current_);
      }
      if (ctx) ctx->Cancel();
    }
  }
}

}  // namespace internal

// The base context falls back to Background. Closing the pipe's write end later makes its read end
// readable for every poller at once.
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

bool Server::State::Stopping() const { return stopping.load(); }

// Setting fd to -1 keeps the thread's cleanup and Close from closing or shutting down a socket the
// handler now owns. hijacked keeps this connection from holding up Shutdown, and the notify lets a
// waiting Shutdown re-check.
void Server::State::MarkHijacked(std::uint64_t id) {
  std::lock_guard lock(mu);
  if (auto it = conns.find(id); it != conns.end()) {
    it->second.hijacked = true;
    it->second.fd = -1;
  }
  changed.notify_all();
}

// The list is swapped under the lock and joined outside it. Threads that are ending must take mu
// to add themselves, so joining under the lock could deadlock.
void Server::State::Reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu);
    done.swap(finished);
  }
  for (auto& t : done) t.join();
}

namespace {

// The host part of "host:port" or "[v6]:port".
std::string clientOf(const std::string& remote) {
  auto colon = remote.rfind(':');
  if (colon == std::string::npos) return remote;
  return remote.substr(0, colon);
}

// A short answer for a connection turned away: it must never block the
// accept loop, so it is one non-blocking send that may well be lost.
void refuse(int fd) {
  // Content-Length 21 is the 20 characters of "too many connections" plus the newline.
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Retry-After: 1\r\nConnection: close\r\nContent-Length: 21\r\n\r\n"
      "too many connections\n";
  (void)!::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
}

constexpr auto kRefusalLogInterval = std::chrono::seconds(10);

}  // namespace

// Logs at most one line per kRefusalLogInterval, which is 10 seconds. Refusals in between are
// counted and reported with the next logged line. The first call always logs, since
// refusedLoggedAt still holds its default value. Logf runs outside the lock.
void Server::State::NoteRefused(const std::string& remote, std::string_view why) {
  auto now = std::chrono::steady_clock::now();
  std::uint64_t others = 0;
  {
    std::lock_guard lock(mu);
    if (refusedLoggedAt != std::chrono::steady_clock::time_point{} &&
        now - refusedLoggedAt < kRefusalLogInterval) {
      ++refusedUnlogged;
      return;
    }
    refusedLoggedAt = now;
    others = std::exchange(refusedUnlogged, 0);
  }
  if (others > 0) {
    Logf("http: connection from {} closed: {} ({} more closed since the last report)", remote,
         why, others);
  } else {
    Logf("http: connection from {} closed: {}", remote, why);
  }
}

void Server::State::StartConn(int fd, bool viaUnix, std::string remote) {
  auto accepted = std::chrono::steady_clock::now();
  // Unix-socket connections get an empty client, so they count only toward maxConnections.
  std::string client = viaUnix ? std::string() : clientOf(remote);
  std::string refused;
  {
    std::lock_guard lock(mu);
    if (stopping) {
      ::close(fd);
      return;
    }
    // operator[] creates an entry even for a refused connection. That empty entry is removed
    // further down.
    std::size_t& fromClient = perClient[client];
    // A limit of 0 means no limit. With maxConnections 2 and two connections open, a third is
    // refused.
    if (opts.maxConnections > 0 && conns.size() >= opts.maxConnections) {
      refused = fmt::format("{} connections open, the most this server takes", conns.size());
    } else if (!client.empty() && opts.maxConnectionsPerClient > 0 &&
               fromClient >= opts.maxConnectionsPerClient) {
      refused = fmt::format("{} connections open from {}, the most one client gets", fromClient,
                            client);
    }
    if (refused.empty()) {
      std::uint64_t id = nextConn++;
      auto& rec = conns[id];
      rec.fd = fd;
      rec.client = client;
      try {
        // Starts while StartConn still holds mu, so the thread's cleanup lock waits until the
        // conns entry and the per-client count are in place. Cleanup closes the socket unless it
        // was hijacked, and lowers the client's count, erasing it at 0. It moves its own
        // std::thread into finished, because a thread cannot join itself; Reap joins it later.
        rec.thread = std::thread([this, id, fd, viaUnix, remote, accepted] {
          try {
            ServeConn(id, fd, viaUnix, remote, accepted);
          } catch (const std::exception& e) {
            Logf("http: connection from {}: {}", remote, e.what());
          }
          std::lock_guard lock(mu);
          auto it = conns.find(id);
          if (it->second.fd >= 0) ::close(it->second.fd);
          if (auto pc = perClient.find(it->second.client); pc != perClient.end()) {
            if (--pc->second == 0) perClient.erase(pc);
          }
          finished.push_back(std::move(it->second.thread));
          conns.erase(it);
          changed.notify_all();
        });
        ++fromClient;
        return;
      } catch (const std::system_error& e) {
        // Out of threads (a task limit): this connection goes, the server stays.
        conns.erase(id);
        // std::thread throws std::system_error when no thread can be created. The entry is dropped
        // and the socket is refused.
        refused = fmt::format("cannot start a thread: {}", e.what());
      }
    }
    if (fromClient == 0) perClient.erase(client);
  }
  // The refusal is sent and logged only after the lock is released.
  refuse(fd);
  NoteRefused(remote, refused);
}

Server::Server(Handler handler, ServerOptions options)
    : s_(std::make_shared<State>(std::move(handler), std::move(options))) {}

// Close ends the accept loops and sockets. The destructor then waits until every connection
// thread, hijacked ones included, has removed itself and every Serve loop has exited, and finally
// joins the finished threads.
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

// serving lets Shutdown and the destructor wait for this loop. Reap runs on each pass, joining
// threads that ended since the last one.
Status Server::Serve(Listener listener) {
  State& s = *s_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return Ok();  // shut down before it began: nothing to serve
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
    // The stop pipe turns readable only once Shutdown or Close has closed its write end. It is
    // checked before accept, so no connection is taken after the stop.
    if (fds[1].revents) break;  // shutting down
    if (!fds[0].revents) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
      // Waits on the stop pipe instead of sleeping, so a shutdown still ends the 100ms pause
      // early.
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
      // 64 bytes holds any text form of an IPv4 or IPv6 address.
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

// Closing the write end, rather than writing to it, leaves the read end readable for good. Every
// present and future poll therefore sees it. The wait ends when no Serve loop runs and only
// hijacked connections remain, or at the deadline. No context is cancelled here; a later call only
// waits again.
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
  // wait_until returns the predicate's value, so done is false only when work was still running at
  // the deadline.
  bool done = s.changed.wait_until(lock, deadline, [&] { return !busy(); });
  lock.unlock();
  s.Reap();
  if (!done)
    return Fail("http: shutdown: requests still running at the time limit",
                ErrorKind::kDeadlineExceeded);
  return Ok();
}

// Stops the accept loops the same way Shutdown does, but does not wait for anything.
void Server::Close() {
  State& s = *s_;
  std::unique_lock lock(s.mu);
  if (!s.stopping) {
    s.stopping = true;
    ::close(s.stopWrite);
    s.stopWrite = -1;
  }
  std::vector<ContextPtr> running;
  for (auto& [id, c] : s.conns) {
    // shutdown unblocks reads and writes without closing the descriptor, which the connection
    // thread still closes itself. Hijacked connections have fd -1 and are skipped.
    if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    if (c.ctx) running.push_back(c.ctx);
  }
  lock.unlock();
  // Handlers that wait on their context (hijacked ones included) end too.
  for (auto& ctx : running) ctx->Cancel();
}

// The count includes hijacked connections whose threads are still running.
std::size_t Server::OpenConnections() const {
  std::lock_guard lock(s_->mu);
  return s_->conns.size();
}

}  // namespace quorl::http
