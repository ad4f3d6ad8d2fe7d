// WebSocket over Beast's asynchronous stream: each WebSocket runs its own
// io_context on one thread, and the blocking methods post an operation there
// and wait for it. Beast allows one read and one write in flight at once, and
// answers pings and close frames itself, which a synchronous stream shared by
// a reader and a writer thread could not do safely.
#include "http/websocket.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "http/error.h"
#include "http/request.h"
#include "http/response.h"

namespace quorl::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
namespace asio = boost::asio;
using Socket = asio::generic::stream_protocol::socket;

// Handshake headers: no library banner, plus the caller's own lines.
struct Decorate {
  // Header lines added to each handshake request. Dial fills this from DialOptions, while the Impl
  // constructor installs an empty one.
  Headers extra;
  // Drops the User-Agent field the library sets, then inserts each caller line. insert adds a
  // field and does not replace one of the same name.
  void operator()(bws::request_type& req) const {
    req.erase(bhttp::field::user_agent);
    for (const auto& [name, value] : extra.Lines()) {
      req.insert(beast::string_view(name.data(), name.size()),
                 beast::string_view(value.data(), value.size()));
    }
  }
  // For the server's 101 answer, only the Server field is removed.
  void operator()(bws::response_type& res) const { res.erase(bhttp::field::server); }
};

// Shared state behind one WebSocket. Apart from setup done in Upgrade and Dial before the
// WebSocket is returned, the stream is used on the I/O thread through run, runWrite and abort.
struct WebSocket::Impl {
  asio::io_context io;
  // Keeps io.run() from returning while no operation is pending. The destructor resets it so the
  // thread can end.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  bws::stream<Socket> stream;
  std::thread thread;
  std::mutex writeMu;  // one write-type operation (write, ping, close) at a time
  std::chrono::nanoseconds writeTimeout{0};  // set before the first write, then read only

  mutable std::mutex stateMu;  // guards the two fields below
  int closeCode = 0;
  std::string closeReason;

  // io is declared first, so it exists before the work guard and the socket are built on it. The
  // socket adopts fd with the given family, and the thread starts only after the stream is set up.
  Impl(int fd, int family)
      : work(asio::make_work_guard(io)),
        stream(Socket(io, asio::generic::stream_protocol(family, 0), fd)) {
    stream.set_option(bws::stream_base::decorator(Decorate{}));
    thread = std::thread([this] { io.run(); });
  }

  // abort queues the socket close before the guard is reset, so io.run() handles the close and the
  // handlers it cancels before returning. The join comes before the stream and io are destroyed as
  // members.
  ~Impl() {
    abort();
    work.reset();
    thread.join();
  }

  // Runs initiate(handler) on the I/O thread and waits for the handler; then
  // runs after (also on the I/O thread) before returning the result.
  template <typename Initiate, typename After>
  beast::error_code run(Initiate initiate, After after) {
    // The promise, the future and the callables live on this frame. Capturing them by reference
    // works because result.get() blocks until the handler has run. Calling run from the I/O thread
    // itself would block forever, since the posted lambda could never start.
    std::promise<beast::error_code> done;
    auto result = done.get_future();
    asio::post(io, [&] {
      // The handler ignores extra completion values such as a byte count. It calls after before
      // set_value, so the effects of after are visible once get returns.
      initiate([&](beast::error_code ec, auto&&...) {
        after(ec);
        done.set_value(ec);
      });
    });
    return result.get();
  }
  template <typename Initiate>
  beast::error_code run(Initiate initiate) {
    return run(initiate, [](beast::error_code) {});
  }

  // run for a write: a peer that takes nothing for writeTimeout is dropped,
  // which ends the operation with an error.
  template <typename Initiate>
  beast::error_code runWrite(Initiate initiate, bool& timedOut) {
    std::promise<beast::error_code> done;
    auto result = done.get_future();
    asio::post(io, [&] {
      initiate([&](beast::error_code ec, auto&&...) { done.set_value(ec); });
    });
    // The limit counts from posting until the handler runs, so a large write that the peer takes
    // slowly can also exceed it. A zero limit skips the timed wait.
    if (writeTimeout > std::chrono::nanoseconds::zero() &&
        result.wait_for(writeTimeout) == std::future_status::timeout) {
      timedOut = true;
      abort();
    }
    // This still waits after abort. The handler refers to done on this frame, and closing the
    // socket makes the pending write complete with an error.
    return result.get();
  }

  // Posted so that the socket is closed on the I/O thread; pending operations then complete with
  // operation_aborted. Close errors are ignored through the error_code overload.
  void abort() {
    asio::post(io, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(stream).close(ec);
    });
  }

  // A frame without a code (close_code::none) is stored as kCloseNoStatus, 1005. This runs on the
  // I/O thread from Read, while closeCode() and closeReason() read these fields from other
  // threads, which is why stateMu is taken.
  void noteClose() {
    std::lock_guard lock(stateMu);
    auto& r = stream.reason();
    closeCode = r.code == bws::close_code::none ? kCloseNoStatus : static_cast<int>(r.code);
    closeReason = std::string(r.reason.data(), r.reason.size());
  }
};

namespace {

// Gives kIo for any code not listed. For example, bws::error::closed gives kEof and
// beast::error::timeout gives kDeadlineExceeded.
quorl::Error wsError(std::string_view what, const beast::error_code& ec) {
  ErrorKind kind = ErrorKind::kIo;
  if (ec == bws::error::closed) kind = ErrorKind::kEof;
  if (ec == bws::error::message_too_big) kind = ErrorKind::kTooLarge;
  if (ec == beast::error::timeout) kind = ErrorKind::kDeadlineExceeded;
  return quorl::Error(fmt::format("websocket: {}: {}", what, ec.message()), kind);
}

// The generic stream protocol needs the socket's family, so Unix and TCP descriptors share one
// stream type. Falls back to AF_INET when getsockname fails.
int familyOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AF_INET;
  return ss.ss_family;
}

// Checks every line of the named header, each split on commas with blanks and tabs trimmed. For
// example, "keep-alive, upgrade" yields the tokens "keep-alive" and "upgrade".
bool hasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.Values(name)) {
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view t = rest.substr(0, comma);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (EqualFold(t, token)) return true;
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  return false;
}

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

Result<Message> WebSocket::Read() {
  beast::flat_buffer buf;
  bool text = false;
  bool peerClosed = false;
  // buf, text and peerClosed are filled on the I/O thread and read here only after run returns.
  auto ec = impl_->run([&](auto h) { impl_->stream.async_read(buf, std::move(h)); },
                       [&](beast::error_code e) {
                         // A close frame counts even when tearing the
                         // connection down afterwards failed.
                         if (e && (e == bws::error::closed ||
                                   impl_->stream.reason().code != bws::close_code::none)) {
                           impl_->noteClose();
                           peerClosed = true;
                         }
                         // got_text is read in the handler, on the I/O thread, right after this
                         // read completes.
                         text = impl_->stream.got_text();
                       });
  // A received close frame is reported as kEof, whatever error the read itself ended with.
  if (ec && peerClosed) return Fail(wsError("read", bws::error::closed));
  if (ec) return Fail(wsError("read", ec));
  Message m;
  m.type = text ? MessageType::kText : MessageType::kBinary;
  m.data = beast::buffers_to_string(buf.data());
  return m;
}

Status WebSocket::Write(MessageType type, std::string_view data) {
  // Held for the whole write, so the text flag set below and the frame it applies to cannot
  // interleave with another Write, Ping or Close.
  std::lock_guard lock(impl_->writeMu);
  bool timedOut = false;
  auto ec = impl_->runWrite(
      [&](auto h) {
        // Set inside the initiation so the flag and async_write happen together on the I/O thread.
        // data stays valid because runWrite blocks until the write completes.
        impl_->stream.text(type == MessageType::kText);
        impl_->stream.async_write(asio::buffer(data.data(), data.size()), std::move(h));
      },
      timedOut);
  // A timeout takes precedence over the error the aborted write returns, so the caller sees
  // kDeadlineExceeded.
  if (timedOut) return Fail(wsError("write", beast::error::timeout));
  if (ec) return Fail(wsError("write", ec));
  return Ok();
}

Status WebSocket::Ping(std::string_view payload) {
  std::lock_guard lock(impl_->writeMu);
  bws::ping_data pd;
  // A payload longer than ping_data can hold is cut to its max_size rather than refused.
  pd.assign(payload.data(), std::min(payload.size(), pd.max_size()));
  bool timedOut = false;
  auto ec =
      impl_->runWrite([&](auto h) { impl_->stream.async_ping(pd, std::move(h)); }, timedOut);
  if (timedOut) return Fail(wsError("ping", beast::error::timeout));
  if (ec) return Fail(wsError("ping", ec));
  return Ok();
}

Status WebSocket::Close(int code, std::string_view reason) {
  std::lock_guard lock(impl_->writeMu);
  // The reason is cut to cr.reason.max_size() bytes; the odd assign keeps pointer and length
  // consistent for short reasons.
  bws::close_reason cr(static_cast<std::uint16_t>(code));
  cr.reason.assign(reason.substr(0, cr.reason.max_size()).data(),
                   std::min(reason.size(), cr.reason.max_size()));
  // This uses run, not runWrite, so writeTimeout does not apply. The 5 s handshake timeout set
  // below bounds the wait for the peer's close frame.
  auto ec = impl_->run([&](auto h) {
    // The closing handshake may not wait forever for a silent peer.
    bws::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(5);
    t.idle_timeout = bws::stream_base::none();
    t.keep_alive_pings = false;
    impl_->stream.set_option(t);
    impl_->stream.async_close(cr, std::move(h));
  });
  // The connection is dropped whether or not the closing handshake finished, which also ends a
  // pending Read.
  impl_->abort();
  // closed and operation_aborted count as success. Any other error is reported, though the
  // connection is dropped anyway.
  if (ec && ec != bws::error::closed && ec != asio::error::operation_aborted) {
    return Fail(wsError("close", ec));
  }
  return Ok();
}

void WebSocket::Abort() { impl_->abort(); }

int WebSocket::closeCode() const {
  std::lock_guard lock(impl_->stateMu);
  return impl_->closeCode;
}

std::string WebSocket::closeReason() const {
  std::lock_guard lock(impl_->stateMu);
  return impl_->closeReason;
}

Result<std::unique_ptr<WebSocket>> Upgrade(ResponseWriter& w, Request& r,
                                           const UpgradeOptions& options) {
  // The checks run in a fixed order, and each writes its own answer to w before failing. The order
  // is: method, the Connection and Upgrade tokens, version 13, a non-empty key, then the origin
  // check.
  const Headers& h = r.headers();
  if (r.method() != "GET") {
    Error(w, "Bad Request", 405);
    return Fail("websocket: the upgrade request must be a GET", ErrorKind::kInvalid);
  }
  if (!hasToken(h, "Connection", "upgrade") || !hasToken(h, "Upgrade", "websocket")) {
    Error(w, "Bad Request", 400);
    return Fail("websocket: the client is not using the websocket protocol", ErrorKind::kInvalid);
  }
  if (h.Get("Sec-WebSocket-Version") != "13") {
    w.headers().Set("Sec-WebSocket-Version", "13");
    Error(w, "Upgrade Required", 426);
    return Fail("websocket: unsupported version", ErrorKind::kInvalid);
  }
  if (h.Get("Sec-WebSocket-Key").empty()) {
    Error(w, "Bad Request", 400);
    return Fail("websocket: missing Sec-WebSocket-Key", ErrorKind::kInvalid);
  }
  // A null checkOrigin skips the check and accepts every origin.
  if (options.checkOrigin && !options.checkOrigin(r)) {
    Error(w, "Forbidden", 403);
    return Fail("websocket: request origin not allowed", ErrorKind::kPermission);
  }
  QUORL_ASSIGN_OR_RETURN(Conn conn, w.Hijack());

  // Beast answers the handshake from the request's bytes as received.
  std::string raw = r.method() + " " + r.target() + " HTTP/1.1\r\n";
  // Each header line is written back as "name: value". conn.buffered() is appended after the blank
  // line, so whatever conn has buffered reaches the stream too.
  for (const auto& [name, value] : h.Lines()) raw += name + ": " + value + "\r\n";
  raw += "\r\n";
  raw += conn.buffered();

  int fd = conn.fd();
  // The Impl's socket adopts fd here, and conn.Release follows only once the Impl holds it.
  auto impl = std::make_unique<WebSocket::Impl>(fd, familyOf(fd));
  conn.Release();
  // Both limits are set before the handshake runs, while no operation is in flight.
  impl->stream.read_message_max(options.maxMessageSize);
  impl->writeTimeout = options.writeTimeout;
  auto ec =
      impl->run([&](auto done) { impl->stream.async_accept(asio::buffer(raw), std::move(done)); });
  if (ec) return Fail(wsError("accept", ec));
  return std::make_unique<WebSocket>(std::move(impl));
}

namespace {

struct WsUrl {
  std::string host;  // as in the URL (for the Host header)
  // Host without brackets or port, as passed to getaddrinfo.
  std::string hostname;
  std::string port = "80";
  std::string target = "/";
};

Result<WsUrl> parseWsUrl(std::string_view url) {
  WsUrl u;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    return Failf(ErrorKind::kUnsupported, "websocket: {}: wss is not supported", url);
  } else {
    return Failf(ErrorKind::kInvalid, "websocket: {}: not a ws URL", url);
  }
  auto slash = rest.find_first_of("/?");
  u.host = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) {
    u.target = std::string(rest.substr(slash));
    if (u.target.starts_with("?")) u.target = "/" + u.target;
  }
  if (u.host.empty()) return Failf(ErrorKind::kInvalid, "websocket: {}: no host", url);
  std::string_view hp = u.host;
  if (hp.starts_with("[")) {
    auto close = hp.find(']');
    if (close == std::string_view::npos)
      return Failf(ErrorKind::kInvalid, "websocket: {}: bad host", url);
    u.hostname = std::string(hp.substr(1, close - 1));
    // After the closing bracket, a port is taken only when ':' follows; otherwise 80 stays.
    if (close + 1 < hp.size() && hp[close + 1] == ':') u.port = std::string(hp.substr(close + 2));
  } else if (auto colon = hp.rfind(':'); colon != std::string_view::npos) {
    u.hostname = std::string(hp.substr(0, colon));
    u.port = std::string(hp.substr(colon + 1));
  } else {
    u.hostname = std::string(hp);
  }
  return u;
}

// Converts d to a timeval: for example, 1.5 s is 1500000 µs, which gives {1, 500000}. Zero clears
// the send timeout.
void setSendTimeout(int fd, std::chrono::nanoseconds d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// With unixSocket set, the URL's host and port are ignored. Otherwise each getaddrinfo result is
// tried in order and the first successful connect wins. The failure wraps the last connect error,
// or "no address" when no socket was ever made.
Result<int> connectTo(const WsUrl& u, const DialOptions& o) {
  if (!o.unixSocket.empty()) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path plus its terminating NUL must fit in sun_path; the memcpy below copies both.
    if (o.unixSocket.size() >= sizeof sa.sun_path) {
      return Failf(ErrorKind::kInvalid, "websocket: dial unix {}: path too long", o.unixSocket);
    }
    std::memcpy(sa.sun_path, o.unixSocket.c_str(), o.unixSocket.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(ErrnoError("websocket: socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      quorl::Error e = ErrnoError("websocket: dial unix " + o.unixSocket);
      ::close(fd);
      return Fail(Error::Wrap("", ErrorKind::kUnavailable, e));
    }
    return fd;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(u.hostname.c_str(), u.port.c_str(), &hints, &res);
  if (rc != 0) {
    return Failf(ErrorKind::kUnavailable, "websocket: dial {}: {}", u.host, gai_strerror(rc));
  }
  quorl::Error last("no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    // On Linux the send timeout also bounds a blocking connect. It is cleared once connected and
    // does not matter for descriptors that are closed after failing.
    if (o.handshakeTimeout > std::chrono::nanoseconds::zero())
      setSendTimeout(fd, o.handshakeTimeout);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      setSendTimeout(fd, std::chrono::nanoseconds::zero());
      freeaddrinfo(res);
      return fd;
    }
    last = ErrnoError("connect");
    ::close(fd);
  }
  freeaddrinfo(res);
  return Fail(
      Error::Wrap(fmt::format("websocket: dial {}", u.host), ErrorKind::kUnavailable, last));
}

}  // namespace

Result<std::unique_ptr<WebSocket>> Dial(std::string_view url, const DialOptions& options,
                                        DialRefusal* refusal) {
  QUORL_ASSIGN_OR_RETURN(WsUrl u, parseWsUrl(url));
  QUORL_ASSIGN_OR_RETURN(int fd, connectTo(u, options));
  // The Impl starts with an empty Decorate; the one set below replaces it with the caller's header
  // lines.
  auto impl = std::make_unique<WebSocket::Impl>(fd, familyOf(fd));
  impl->stream.read_message_max(options.maxMessageSize);
  impl->stream.set_option(bws::stream_base::decorator(Decorate{options.headers}));
  // This bounds only the handshake; connectTo has already applied the same limit to each connect
  // attempt.
  if (options.handshakeTimeout > std::chrono::nanoseconds::zero()) {
    bws::stream_base::timeout t{};
    t.handshake_timeout = options.handshakeTimeout;
    t.idle_timeout = bws::stream_base::none();
    t.keep_alive_pings = false;
    impl->stream.set_option(t);
  }
  bws::response_type res;
  auto ec = impl->run(
      [&](auto done) { impl->stream.async_handshake(res, u.host, u.target, std::move(done)); });
  if (ec) {
    // A refusal is recognised by upgrade_declined or by a nonzero status in res. Other errors,
    // such as a timeout with no answer, go to wsError.
    if (ec == bws::error::upgrade_declined || res.result_int() != 0) {
      if (refusal) {
        refusal->status = static_cast<int>(res.result_int());
        // Copies every response field by name and value, repeats included.
        for (const auto& f : res) {
          refusal->headers.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                               std::string_view(f.value().data(), f.value().size()));
        }
        refusal->body = res.body();
      }
      return Failf(ErrorKind::kUnavailable, "websocket: bad handshake: {} {}", res.result_int(),
                   std::string_view(res.reason().data(), res.reason().size()));
    }
    return Fail(wsError("handshake", ec));
  }
  // Clears the handshake limit so that later reads and writes get no deadline from it.
  if (options.handshakeTimeout > std::chrono::nanoseconds::zero()) {
    // No operation is in flight, so the stream may be changed from here.
    bws::stream_base::timeout t{};
    t.handshake_timeout = bws::stream_base::none();
    t.idle_timeout = bws::stream_base::none();
    t.keep_alive_pings = false;
    impl->stream.set_option(t);
  }
  return std::make_unique<WebSocket>(std::move(impl));
}

}  // namespace quorl::http
