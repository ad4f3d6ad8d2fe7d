// Client: outbound HTTP(S) over libcurl, synchronous. A Client holds its
// options and, when asked to keep connections alive, a pool of idle
// connections shared by its copies; one Client may be used from many threads
// at once. Every request has a total time limit, can be cancelled through its
// context, and refuses bodies over the size limit instead of cutting them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "http/headers.h"

namespace quorl::http {

// One step of a redirect chain, shown to the redirect policy.
struct RedirectStep {
  std::string from;  // URL that answered with the redirect
  std::string to;    // absolute URL it points to
  int status = 0;    // 301, 302, 303, 307 or 308
  int count = 0;     // redirects followed so far, this one included
};

// Decides about a redirect: true follows it, false returns the redirect
// answer itself as the response, an error stops the request with it.
using RedirectPolicy = std::function<Result<bool>(const RedirectStep&)>;

// Follows at most max redirects ("stopped after N redirects") and, when
// refuseDowngrade, refuses to go from https to http.
RedirectPolicy LimitRedirects(int max, bool refuseDowngrade = true);
// Never follows: the redirect answer itself is returned.
RedirectPolicy NoRedirects();

struct ClientOptions {
  // Total limit per request (connect, redirects, whole body); zero means none.
  std::chrono::nanoseconds timeout{0};
  // When set, every connection goes to this Unix socket; the URL's host is
  // only sent in the Host header.
  std::string unixSocket;
  // PEM text of the only roots trusted for https; empty uses the system's.
  std::string rootCertsPem;
  // Null means LimitRedirects(10).
  RedirectPolicy redirects;
  // Largest response body accepted; 0 means no limit. Larger bodies fail
  // with kTooLarge.
  std::size_t maxResponseBytes = 0;
  // Sent as User-Agent unless the request sets one.
  std::string userAgent;
  // Connections stay open after a request and the next request of any
  // thread reuses an idle one; otherwise each request has its own
  // connection, closed at its end.
  bool keepAlive = false;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The body, when bodyReader is null.
  std::string body;
  // A streamed body (not replayed on a 307/308 redirect); its length, or -1
  // to send it chunked.
  Reader* bodyReader = nullptr;
  std::int64_t bodyLength = -1;
  // Cancels the request when it ends; its deadline also limits the request.
  ContextPtr ctx;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  // The whole body (Do), or empty (Stream, Open).
  std::string body;
  // The URL that answered, after redirects.
  std::string url;
};

// A response whose body is read as it arrives. Owns the thread that runs the
// transfer; destroying it (or body's end) stops and joins it.
class StreamedResponse {
 public:
  struct Impl;
  explicit StreamedResponse(std::unique_ptr<Impl> impl);
  ~StreamedResponse();
  StreamedResponse(StreamedResponse&&) noexcept;
  StreamedResponse& operator=(StreamedResponse&&) noexcept;

  int status() const;
  const Headers& headers() const;
  const std::string& url() const;
  // The body; reads fail with the transfer's error (time limit, size limit,
  // cancellation) and return 0 at its end.
  Reader& body();

 private:
  std::unique_ptr<Impl> impl_;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Performs the request and returns the whole response. Any status is a
  // response; only transport failures, limits and cancellation are errors
  // (kDeadlineExceeded for the time limit, kCanceled, kTooLarge, kUnavailable
  // for connection failures).
  Result<ClientResponse> Do(const ClientRequest& req) const;

  // Performs the request, handing each piece of the body to onData as it
  // arrives (after onHead saw the status and headers). An error from either
  // callback stops the transfer and is returned.
  Result<ClientResponse> Stream(const ClientRequest& req,
                                const std::function<Status(const ClientResponse&)>& onHead,
                                const std::function<Status(std::string_view)>& onData) const;

  // Starts the request and returns once the status and headers arrived; the
  // body is then read from the returned response.
  Result<StreamedResponse> Open(const ClientRequest& req) const;

  const ClientOptions& options() const { return options_; }

  struct ConnectionPool;

 private:
  ClientOptions options_;
  std::shared_ptr<ConnectionPool> pool_;  // null unless keepAlive
};

}  // namespace quorl::http
