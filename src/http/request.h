// Request: one HTTP request as a handler sees it. The server makes it and owns
// it for the duration of the handler; middleware may change its context, its
// headers and its body limit before passing it on. Only the handler's thread
// touches a Request, except ctx(), whose context is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "http/headers.h"
#include "http/url.h"

namespace quorl::http {

// The declared length when the request did not declare one (chunked body).
inline constexpr std::int64_t kUnknownLength = -1;

class Request {
 public:
  // target is the request target as sent: "/path?query". The path is
  // percent-decoded; a target that does not decode keeps its raw path.
  Request(std::string method, std::string_view target);
  ~Request();
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;

  const std::string& method() const { return method_; }
  // The request target exactly as received.
  const std::string& target() const { return target_; }
  // The decoded path ("/api/stacks/my%20app" -> "/api/stacks/my app").
  const std::string& path() const { return path_; }
  // The path as sent, before decoding.
  const std::string& rawPath() const { return rawPath_; }
  const std::string& rawQuery() const { return rawQuery_; }
  const Query& query() const { return query_; }
  // The Host header (or the host of an absolute target).
  const std::string& host() const { return host_; }
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  // "HTTP/1.1" or "HTTP/1.0".
  const std::string& proto() const { return proto_; }

  // The value of the first cookie of that name in the Cookie lines.
  std::optional<std::string> Cookie(std::string_view name) const;
  // Every cookie of the Cookie lines, in order.
  std::vector<std::pair<std::string, std::string>> Cookies() const;

  // "ip:port" of the peer for TCP ("[::1]:5000" for IPv6), "@" over the Unix socket.
  const std::string& remoteAddr() const { return remoteAddr_; }
  bool viaUnixSocket() const { return viaUnixSocket_; }

  // The declared Content-Length; 0 for no body; kUnknownLength when chunked.
  std::int64_t contentLength() const { return contentLength_; }

  // The body as a stream. Reads past the limit set by LimitBody fail with
  // kTooLarge; a client that goes away makes reads fail.
  Reader& body();
  // Caps what body() yields from now on (the lower of this and any earlier cap).
  void LimitBody(std::size_t limit);
  // Reads the rest of the body. Fails with kTooLarge when it holds more than
  // limit bytes (or more than the LimitBody cap).
  Result<std::string> ReadBody(std::size_t limit);

  // The request's context: it ends when the client disconnects, when the
  // handler returns, or when its parent (the server's base context) ends.
  // Per-request values travel in it (Context::WithValue + SetContext).
  const ContextPtr& ctx() const { return ctx_; }
  void SetContext(ContextPtr ctx) { ctx_ = std::move(ctx); }

  // The value of the named segment ("{name}") of the pattern that routed the
  // request, or "" when it has none of that name.
  const std::string& PathValue(std::string_view name) const;
  // Set by the router (and by tests of handlers that read path values).
  void SetPathValue(std::string name, std::string value);

  // Used by the server and by tests to fill a request.
  void SetBody(std::unique_ptr<Reader> body, std::int64_t contentLength);
  void SetRemoteAddr(std::string addr, bool viaUnixSocket);
  void SetHost(std::string host) { host_ = std::move(host); }
  void SetProto(std::string proto) { proto_ = std::move(proto); }

 private:
  class LimitedBody;

  std::string method_;
  std::string target_;
  std::string path_;
  std::string rawPath_;
  std::string rawQuery_;
  Query query_;
  std::string host_;
  std::string proto_ = "HTTP/1.1";
  Headers headers_;
  std::string remoteAddr_;
  bool viaUnixSocket_ = false;
  std::int64_t contentLength_ = 0;
  std::unique_ptr<LimitedBody> body_;
  ContextPtr ctx_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
};

}  // namespace quorl::http
