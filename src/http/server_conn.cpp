// One connection of the server: reads requests with Beast's parser from our
// own socket reads (so the header and idle time limits are plain polls),
// runs the handler, and writes the reply with Content-Length or chunked
// encoding. Runs on the connection's own thread.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <cerrno>
#include <ctime>
#include <optional>

#include "base/log.h"
#include "http/content_type.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server_internal.h"

namespace quorl::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWriteBuffer = 4096;
// What the handler left of a request body is read and dropped only when it
// is small and comes at once; anything else closes the connection instead.
constexpr std::uint64_t kDrainLimit = 64 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(1);

enum class Wait { kReady, kTimeout, kStop };

// Waits until fd is readable, the deadline passes, or (when stopFd >= 0) the
// server begins to stop.
Wait waitReadable(int fd, int stopFd, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Wait::kTimeout;
      timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(fds, stopFd >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return Wait::kTimeout;
    if (stopFd >= 0 && fds[1].revents) return Wait::kStop;
    return Wait::kReady;
  }
}

// The socket with what was read ahead of the parser.
struct ConnIO {
  int fd = -1;
  std::string in;
  // Each wait for the client to take more reply bytes; zero means none.
  std::chrono::nanoseconds writeTimeout{0};
  // Cancelled when a write fails, so a handler streaming to a client that
  // stopped reading ends instead of waiting on it.
  ContextPtr request;
  bool broken = false;

  // Reads more bytes into in. 0 at the end of the stream.
  Result<std::size_t> fill(std::optional<Clock::time_point> deadline) {
    if (deadline && waitReadable(fd, -1, deadline) != Wait::kReady) {
      return Fail("http: read timed out", ErrorKind::kDeadlineExceeded);
    }
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        broken = true;
        return Fail(ErrnoError("http: read"));
      }
      in.append(buf, static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
  }

  Status send(std::string_view data) {
    if (broken) return Fail("http: connection is broken", ErrorKind::kIo);
    const bool limited = writeTimeout > std::chrono::nanoseconds::zero();
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | (limited ? MSG_DONTWAIT : 0));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && limited && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The limit counts from the last progress: a slow reader is served,
        // one that stopped reading is dropped.
        if (!waitWritable(Clock::now() + writeTimeout)) {
          return breakOff(Error("http: write timed out", ErrorKind::kDeadlineExceeded));
        }
        continue;
      }
      if (n < 0) return breakOff(ErrnoError("http: write"));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
  }

 private:
  bool waitWritable(Clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      return n > 0;
    }
  }

  Status breakOff(Error e) {
    broken = true;
    if (request) request->Cancel();
    return Fail(std::move(e));
  }
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// The request body, parsed as the handler reads it.
class BodyReader : public Reader {
 public:
  BodyReader(Parser& p, ConnIO& io, bool expectContinue, std::chrono::nanoseconds waitLimit)
      : p_(p), io_(io), expectContinue_(expectContinue), waitLimit_(waitLimit) {}

  Result<std::size_t> Read(std::span<char> out) override {
    if (failed_) return Fail(*failed_);
    if (p_.is_done() || out.empty()) return 0;
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      QUORL_RETURN_IF_ERROR(io_.send("HTTP/1.1 100 Continue\r\n\r\n"));
    }
    auto& body = p_.get().body();
    for (;;) {
      body.data = out.data();
      body.size = out.size();
      if (!io_.in.empty()) {
        beast::error_code ec;
        std::size_t n = p_.put(asio::buffer(io_.in), ec);
        io_.in.erase(0, n);
        if (ec == bhttp::error::need_buffer) ec = {};
        std::size_t got = out.size() - body.size;
        body.data = nullptr;
        read_ += got;
        if (got > 0 || p_.is_done()) return got;
        if (ec && ec != bhttp::error::need_more)
          return fail("http: bad request body: " + ec.message());
        if (n > 0 && !ec) continue;
      }
      std::optional<Clock::time_point> deadline = hardDeadline_;
      if (waitLimit_ > std::chrono::nanoseconds::zero()) {
        auto renewed = Clock::now() + waitLimit_;  // from the last bytes that came
        if (!deadline || renewed < *deadline) deadline = renewed;
      }
      auto r = io_.fill(deadline);
      if (!r && r.error().kind() == ErrorKind::kDeadlineExceeded) {
        failed_ = Error("http: request body read timed out", ErrorKind::kDeadlineExceeded);
        return Fail(*failed_);
      }
      if (!r) return fail(r.error().message());
      if (*r == 0) return fail("unexpected EOF");
    }
  }

  bool done() const { return p_.is_done(); }
  bool waitingForContinue() const { return expectContinue_ && !continueSent_; }
  // Body bytes handed out so far.
  std::uint64_t read() const { return read_; }
  // No wait for body bytes goes past t.
  void limitTo(Clock::time_point t) { hardDeadline_ = t; }

 private:
  Result<std::size_t> fail(std::string msg) {
    failed_ = Error(std::move(msg), ErrorKind::kIo);
    return Fail(*failed_);
  }

  Parser& p_;
  ConnIO& io_;
  bool expectContinue_;
  std::chrono::nanoseconds waitLimit_;
  std::optional<Clock::time_point> hardDeadline_;
  std::uint64_t read_ = 0;
  bool continueSent_ = false;
  std::optional<Error> failed_;
};

// Reads the body through a raw pointer the Request does not own.
class BorrowedReader : public Reader {
 public:
  explicit BorrowedReader(Reader& r) : r_(r) {}
  Result<std::size_t> Read(std::span<char> buf) override { return r_.Read(buf); }

 private:
  Reader& r_;
};

// The Date header, formatted once a second per thread (formatting takes a
// process-wide time zone lock in the C library).
std::string httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t t = std::time(nullptr);
  if (t != cachedAt) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cachedAt = t;
  }
  return cached;
}

// Header values never carry a line break into the reply.
void appendSanitized(std::string& out, std::string_view v) {
  for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
}

class ServerWriter : public ResponseWriter {
 public:
  ServerWriter(Server::State& s, std::uint64_t connId, ConnIO& io, const Request& req,
               bool keepAlive, bool viaUnix)
      : s_(s),
        connId_(connId),
        io_(io),
        head_(req.method() == "HEAD"),
        http10_(req.proto() == "HTTP/1.0"),
        keepAlive_(keepAlive),
        viaUnix_(viaUnix) {}

  // The connection's hang-up watch; released to the hijacker's side.
  std::shared_ptr<internal::DisconnectWatcher::Watch>* watch = nullptr;

  Headers& headers() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || hijacked_) return;
    status_ = status;
    sent_ = headers_;
    if (sent_.Has("Content-Length")) {
      try {
        declared_ = std::stoll(sent_.Get("Content-Length"));
      } catch (...) {
        sent_.Del("Content-Length");
      }
    }
  }

  Status Write(std::string_view data) override {
    if (hijacked_) return Fail("http: connection has been hijacked", ErrorKind::kInvalid);
    if (status_ == 0) WriteHeader(200);
    if (!bodyAllowed()) {
      return Fail("http: request method or response status code does not allow body",
                  ErrorKind::kInvalid);
    }
    if (declared_ >= 0 && written_ + static_cast<std::int64_t>(data.size()) > declared_) {
      return Fail("http: wrote more than the declared Content-Length", ErrorKind::kInvalid);
    }
    written_ += static_cast<std::int64_t>(data.size());
    if (head_) return Ok();
    buf_.append(data);
    if (buf_.size() >= kWriteBuffer) return sendBuffered();
    return Ok();
  }

  Status Flush() override {
    if (hijacked_) return Fail("http: connection has been hijacked", ErrorKind::kInvalid);
    if (status_ == 0) WriteHeader(200);
    return sendBuffered();
  }

  Result<Conn> Hijack() override {
    if (hijacked_) return Fail("http: connection has been hijacked", ErrorKind::kInvalid);
    if (status_ != 0)
      return Fail("http: cannot hijack after the reply started", ErrorKind::kInvalid);
    hijacked_ = true;
    // Stop watching first: the new owner may close the descriptor at any time.
    (*watch)->End();
    s_.watcher.Remove(*watch);
    watch->reset();
    s_.MarkHijacked(connId_);
    Conn c(io_.fd, std::move(io_.in), viaUnix_);
    io_.in.clear();
    io_.fd = -1;
    return c;
  }

  int status() const override { return status_; }

  bool hijacked() const { return hijacked_; }

  // Completes the reply after the handler returned. True when the
  // connection can carry another request.
  bool finish() {
    if (hijacked_) return false;
    if (status_ == 0) WriteHeader(200);
    std::string out;
    if (!headSent_) {
      out = head(true);
      out += buf_;
    } else {
      if (!buf_.empty()) out = framed(buf_);
      if (chunked_) out += "0\r\n\r\n";
    }
    buf_.clear();
    if (declared_ >= 0 && written_ < declared_ && bodyAllowed() && !head_) close_ = true;
    if (!out.empty() && !io_.send(out)) return false;
    return !close_ && !io_.broken;
  }

  void forceClose() { close_ = true; }

 private:
  bool bodyAllowed() const { return !(status_ / 100 == 1 || status_ == 204 || status_ == 304); }

  std::string framed(std::string_view data) {
    if (!chunked_ || data.empty()) return std::string(data);
    char size[32];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string out(size, static_cast<std::size_t>(n));
    out += data;
    out += "\r\n";
    return out;
  }

  Status sendBuffered() {
    std::string out;
    if (!headSent_) out = head(false);
    out += framed(buf_);
    buf_.clear();
    if (out.empty()) return Ok();
    return io_.send(out);
  }

  // The status line and headers. final: the whole body is in buf_.
  std::string head(bool final) {
    headSent_ = true;
    if (bodyAllowed()) {
      if (declared_ < 0) {
        if (final) {
          if (!head_ || written_ > 0) sent_.Set("Content-Length", std::to_string(written_));
        } else if (!head_) {
          if (http10_) {
            close_ = true;  // the end of the body is the end of the connection
          } else {
            chunked_ = true;
            sent_.Set("Transfer-Encoding", "chunked");
          }
        }
      }
      if (!sent_.Has("Content-Type")) sent_.Set("Content-Type", SniffContentType(buf_));
    } else {
      sent_.Del("Transfer-Encoding");
      if (status_ == 204 || status_ / 100 == 1) sent_.Del("Content-Length");
    }
    if (!sent_.Has("Date")) sent_.Set("Date", httpDate());
    if (EqualFold(sent_.Get("Connection"), "close")) close_ = true;
    if (!keepAlive_ || s_.Stopping()) close_ = true;
    if (close_) {
      sent_.Set("Connection", "close");
    } else if (http10_) {
      sent_.Set("Connection", "keep-alive");  // HTTP/1.0 closes unless told otherwise
    }
    std::string out = "HTTP/1.1 " + std::to_string(status_) + " ";
    out += StatusText(status_);
    out += "\r\n";
    for (const auto& [name, value] : sent_.Lines()) {
      appendSanitized(out, name);
      out += ": ";
      appendSanitized(out, value);
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  Server::State& s_;
  std::uint64_t connId_;
  ConnIO& io_;
  const bool head_;
  const bool http10_;
  const bool keepAlive_;
  const bool viaUnix_;
  Headers headers_;
  Headers sent_;
  int status_ = 0;
  bool headSent_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool hijacked_ = false;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  std::string buf_;
};

void replyPlain(ConnIO& io, int status, std::string_view text) {
  std::string msg = std::to_string(status) + " " + std::string(StatusText(status));
  if (!text.empty()) msg += ": " + std::string(text);
  (void)io.send("HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + msg);
}

}  // namespace

void Server::State::ServeConn(std::uint64_t id, int fd, bool viaUnix, const std::string& remote,
                              std::chrono::steady_clock::time_point accepted) {
  ConnIO io;
  io.fd = fd;
  io.writeTimeout = opts.writeTimeout;
  // Request contexts hang off one context per connection, so starting a
  // request never contends on the server-wide base context.
  ContextPtr connCtx = Context::WithCancel(base);
  {
    std::lock_guard lock(mu);
    conns[id].ctx = connCtx;
  }
  auto watch = watcher.Add(fd);
  struct Release {
    internal::DisconnectWatcher& watcher;
    std::shared_ptr<internal::DisconnectWatcher::Watch>& watch;
    ContextPtr& connCtx;
    ~Release() {
      watcher.Remove(watch);  // before the descriptor closes
      connCtx->Cancel();
    }
  } release{watcher, watch, connCtx};
  const auto rht = opts.readHeaderTimeout;
  const auto idleLimit =
      opts.idleTimeout > std::chrono::nanoseconds::zero() ? opts.idleTimeout : rht;
  bool first = true;
  for (;;) {
    // Wait for the first byte of the next request; an idle connection is
    // closed by the idle limit or by Shutdown.
    std::optional<Clock::time_point> headerDeadline;
    if (first && rht > std::chrono::nanoseconds::zero()) headerDeadline = accepted + rht;
    if (io.in.empty()) {
      std::optional<Clock::time_point> idleDeadline = headerDeadline;
      if (!first && idleLimit > std::chrono::nanoseconds::zero())
        idleDeadline = Clock::now() + idleLimit;
      if (waitReadable(fd, stopRead, idleDeadline) != Wait::kReady) return;
    }
    if (!first && rht > std::chrono::nanoseconds::zero()) headerDeadline = Clock::now() + rht;
    first = false;

    Parser p;
    p.header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(opts.maxHeaderBytes, UINT32_MAX)));
    // Bodies are limited by the handlers that read them. (An empty limit
    // is mistaken for zero by this Beast version, so pass the largest.)
    p.body_limit(UINT64_MAX);
    for (;;) {
      if (!io.in.empty()) {
        beast::error_code ec;
        std::size_t n = p.put(asio::buffer(io.in), ec);
        io.in.erase(0, n);
        if (p.is_header_done()) break;
        if (ec == bhttp::error::header_limit) {
          replyPlain(io, 431, "");
          return;
        }
        if (ec && ec != bhttp::error::need_more) {
          replyPlain(io, 400, "");
          return;
        }
      }
      if (io.in.size() > opts.maxHeaderBytes + 4096) {
        replyPlain(io, 431, "");
        return;
      }
      auto r = io.fill(headerDeadline);
      if (!r || *r == 0) return;  // too slow, gone, or broken: just close
    }
    p.eager(true);

    auto& msg = p.get();
    Request req(std::string(msg.method_string().data(), msg.method_string().size()),
                std::string_view(msg.target().data(), msg.target().size()));
    for (const auto& f : msg)
      req.headers().Add(std::string_view(f.name_string().data(), f.name_string().size()),
                        std::string_view(f.value().data(), f.value().size()));
    req.SetProto(msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1");
    // Two Host lines could let one guard read one and a handler the other.
    if (req.headers().Values("Host").size() > 1) {
      replyPlain(io, 400, "too many Host headers");
      return;
    }
    if (req.host().empty()) {
      if (!req.headers().Has("Host") && msg.version() >= 11) {
        replyPlain(io, 400, "missing required Host header");
        return;
      }
      req.SetHost(req.headers().Get("Host"));
    }
    req.SetRemoteAddr(remote, viaUnix);
    std::int64_t length = 0;
    if (p.chunked()) {
      length = kUnknownLength;
    } else if (auto cl = p.content_length()) {
      length = static_cast<std::int64_t>(*cl);
    }
    bool expect = msg.version() >= 11 && EqualFold(req.headers().Get("Expect"), "100-continue") &&
                  length != 0;
    BodyReader body(p, io, expect, opts.bodyReadTimeout);
    req.SetBody(std::make_unique<BorrowedReader>(body), length);
    ContextPtr ctx = Context::WithCancel(connCtx);
    req.SetContext(ctx);
    io.request = ctx;

    ServerWriter w(*this, id, io, req, p.keep_alive(), viaUnix);
    w.watch = &watch;
    watch->Begin(ctx);
    try {
      handler(w, req);
    } catch (const std::exception& e) {
      Logf("http: panic serving {}: {}", remote, e.what());
      ctx->Cancel();
      return;
    }
    if (watch) watch->End();
    ctx->Cancel();
    if (w.hijacked()) return;

    // What the handler left of the body is read and dropped, within reason,
    // so the connection can carry the next request; a large or slow rest (a
    // refused request whose client keeps sending) closes it instead.
    if (!body.done()) {
      bool small = length >= 0 && static_cast<std::uint64_t>(length) - body.read() <= kDrainLimit;
      if (body.waitingForContinue() || !small) {
        w.forceClose();
      } else {
        body.limitTo(Clock::now() + kDrainTime);
        char scratch[16384];
        while (!body.done()) {
          auto n = body.Read(scratch);
          if (!n || *n == 0) break;
        }
        if (!body.done()) w.forceClose();
      }
    }
    if (!w.finish()) return;
    if (Stopping()) return;
  }
}

}  // namespace quorl::http
