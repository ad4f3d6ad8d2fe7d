#include "engine/podman/client.h"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "http/response.h"

namespace quorl::podman {
namespace {

// Bodies larger than this are refused rather than held in memory.
constexpr std::size_t kMaxBody = 256u << 20;

// A child of ctx that also ends, as a deadline, after the request limit on
// the clock. The limit is a timer rather than a context deadline so the
// transport sees one cancellation, whichever clock drives it.
ContextPtr limited(const ContextPtr& ctx, Clock& clock) {
  auto child = Context::WithCancel(ctx ? ctx : Context::Background());
  // The timer holds the context until it fires or the context ends, so a
  // streamed body stays limited after the call that opened it returns.
  auto id = clock.AfterFunc(kRequestLimit, [child] { child->CancelWith(DeadlineError()); });
  child->OnDone([&clock, id] { clock.StopTimer(id); });
  return child;
}

}  // namespace

Error SocketError(const std::string& socketPath, const Error& e) {
  if (!e.Is(ErrorKind::kUnavailable)) return e;
  std::string why;
  struct stat st {};
  if (::stat(socketPath.c_str(), &st) != 0) {
    why = "there is no socket at that path (is podman's API service running?)";
  } else if (!S_ISSOCK(st.st_mode)) {
    why = "that path is not a socket";
  } else {
    // The transport's own reason, without the URL it was given.
    std::string m = e.message();
    auto p = m.rfind(": ");
    why = p == std::string::npos ? m : m.substr(p + 2);
  }
  return Error(fmt::format("podman's API at {} did not answer: {}", socketPath, why),
               ErrorKind::kUnavailable);
}

std::string SocketPath() {
  const char* v = std::getenv("QUORL_PODMAN_SOCKET");
  if (v != nullptr && *v != '\0') return v;
  return kDefaultSocket;
}

std::string statusLine(int status) {
  std::string_view text = http::StatusText(status);
  return text.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, text);
}

SocketClient::SocketClient(std::string socketPath, Clock& clock)
    : socketPath_(std::move(socketPath)), clock_(clock), client_([&] {
        http::ClientOptions o;
        o.unixSocket = socketPath_;
        o.maxResponseBytes = kMaxBody;
        o.redirects = http::NoRedirects();
        o.keepAlive = true;
        return o;
      }()) {}

http::ClientRequest SocketClient::request(const ContextPtr& ctx, std::string_view method,
                                          std::string_view path,
                                          const http::Query& query) const {
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = "http://d" + std::string(kApiPrefix) + std::string(path);
  std::string q = query.Encode();
  if (!q.empty()) req.url += "?" + q;
  req.ctx = limited(ctx, clock_);
  return req;
}

Result<http::ClientResponse> SocketClient::Do(const ContextPtr& ctx, std::string_view method,
                                              std::string_view path, const http::Query& query,
                                              std::string body) const {
  auto req = request(ctx, method, path, query);
  if (!body.empty()) {
    req.body = std::move(body);
    req.headers.Set("Content-Type", "application/json");
  }
  auto resp = client_.Do(req);
  req.ctx->Cancel();  // stops the limit's timer
  if (!resp) return Fail(SocketError(socketPath_, resp.error()));
  return resp;
}

Result<http::ClientResponse> SocketClient::Stream(
    const ContextPtr& ctx, std::string_view method, std::string_view path,
    const http::Query& query, const std::function<quorl::Status(const http::ClientResponse&)>& onHead,
    const std::function<quorl::Status(std::string_view)>& onData) const {
  auto req = request(ctx, method, path, query);
  auto resp = client_.Stream(req, onHead, onData);
  req.ctx->Cancel();
  if (!resp) return Fail(SocketError(socketPath_, resp.error()));
  return resp;
}

Result<http::StreamedResponse> SocketClient::Open(const ContextPtr& ctx, std::string_view method,
                                                  std::string_view path,
                                                  const http::Query& query) const {
  auto resp = client_.Open(request(ctx, method, path, query));
  if (!resp) return Fail(SocketError(socketPath_, resp.error()));
  return resp;
}

const SocketClient& sharedClient() {
  static const SocketClient client(SocketPath());
  return client;
}

quorl::Status Ping(const ContextPtr& ctx, Clock& clock) {
  SocketClient c(SocketPath(), clock);
  auto resp = c.Do(ctx, "GET", "_ping");
  if (!resp && resp.error().Is(ErrorKind::kDeadlineExceeded)) {
    return Failf(ErrorKind::kDeadlineExceeded, "podman's API at {} did not answer in time",
                 c.socketPath());
  }
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return Failf("unexpected status {}", statusLine(resp->status));
  return {};
}

}  // namespace quorl::podman
