// The podman API client: HTTP/1.1 over podman's Unix socket (every
// connection dials the socket, whatever host the URL names), requests under
// /v4.0.0/libpod/ with their query members in name order, and each request
// limited to 10 s in all (connection, headers and body) on the injected clock.
// Connections are kept alive and reused by the next request of any thread;
// one client serves any number of threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "http/url.h"

namespace quorl::podman {

inline constexpr char kDefaultSocket[] = "/var/run/podman/podman.sock";
inline constexpr char kApiPrefix[] = "/v4.0.0/libpod/";
inline constexpr std::chrono::seconds kRequestLimit{10};

// QUORL_PODMAN_SOCKET when set and not empty, else the default socket; read
// afresh at each call.
std::string SocketPath();

// A transport failure (kUnavailable) of a request to the socket, in plain
// words that name the socket rather than the request's URL; other errors are
// returned as they are.
Error SocketError(const std::string& socketPath, const Error& e);

// "500 Internal Server Error": the status code and its reason text.
std::string statusLine(int status);

class SocketClient {
 public:
  explicit SocketClient(std::string socketPath, Clock& clock = RealClock());

  // method on kApiPrefix + path ("containers/json"), the query encoded with
  // its members sorted by name. Any status is an answer; transport failures,
  // the 10 s limit (kDeadlineExceeded) and ctx's end are errors.
  Result<http::ClientResponse> Do(const ContextPtr& ctx, std::string_view method,
                                  std::string_view path, const http::Query& query = {},
                                  std::string body = "") const;
  // The same, handing the body to onData piece by piece as it arrives (after
  // onHead saw the status); an error from either callback stops the transfer.
  Result<http::ClientResponse> Stream(
      const ContextPtr& ctx, std::string_view method, std::string_view path,
      const http::Query& query,
      const std::function<quorl::Status(const http::ClientResponse&)>& onHead,
      const std::function<quorl::Status(std::string_view)>& onData) const;
  // The same with the body read from the answer as it arrives; the 10 s
  // limit still covers the whole exchange.
  Result<http::StreamedResponse> Open(const ContextPtr& ctx, std::string_view method,
                                      std::string_view path,
                                      const http::Query& query = {}) const;

  const std::string& socketPath() const { return socketPath_; }

 private:
  http::ClientRequest request(const ContextPtr& ctx, std::string_view method,
                              std::string_view path, const http::Query& query) const;

  std::string socketPath_;
  Clock& clock_;
  http::Client client_;
};

// The process-wide client on SocketPath(), made by whichever thread needs it
// first (the health watch's log probe uses it).
const SocketClient& sharedClient();

// GET _ping with a fresh client on SocketPath(): ok on 200, "unexpected
// status 500 Internal Server Error" on another status, the transport's error
// as it is.
quorl::Status Ping(const ContextPtr& ctx, Clock& clock = RealClock());

}  // namespace quorl::podman
