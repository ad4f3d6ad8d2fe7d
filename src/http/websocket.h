// WebSocket (RFC 6455) over an HTTP connection: the server side upgrades a
// request, the client side dials a ws:// URL over TCP or a Unix socket. A
// WebSocket owns its connection and one I/O thread that it joins when
// destroyed. One thread may Read while others Write, Ping or Close (writes are
// serialised); ping frames are answered by themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/headers.h"

namespace quorl::http {

class Request;
class ResponseWriter;

enum class MessageType { kText, kBinary };

struct Message {
  MessageType type = MessageType::kText;
  std::string data;
};

// Close codes used by this system (any code 1000-4999 may be sent).
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;
inline constexpr int kCloseTooBig = 1009;
inline constexpr int kCloseInternalError = 1011;

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  // Drops the connection (no closing handshake when none was made) and joins
  // the I/O thread.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Blocks until a whole message arrives. When the peer closes, fails with
  // kEof; closeCode()/closeReason() then tell what it sent. A message over
  // the size limit fails (kTooLarge) and closes with 1009.
  Result<Message> Read();
  Status Write(MessageType type, std::string_view data);
  Status WriteText(std::string_view data) { return Write(MessageType::kText, data); }
  Status WriteBinary(std::string_view data) { return Write(MessageType::kBinary, data); }
  Status Ping(std::string_view payload = {});
  // Sends a close frame with code and reason (reason at most 123 bytes) and
  // waits (up to 5 s) for the peer's close frame, then closes the connection.
  // A concurrent Read then fails with kEof.
  Status Close(int code, std::string_view reason);
  // Closes the connection at once; blocked calls fail.
  void Abort();

  // What the peer sent in its close frame (kCloseNoStatus when it sent no
  // code, 0 while it has not closed).
  int closeCode() const;
  std::string closeReason() const;

 private:
  std::unique_ptr<Impl> impl_;
};

struct UpgradeOptions {
  // Largest message accepted; 0 means no limit.
  std::size_t maxMessageSize = 0;
  // Whether the request's origin is acceptable; refused upgrades get 403.
  // Null accepts every origin.
  std::function<bool(const Request&)> checkOrigin;
  // Limit for one Write or Ping while the peer takes none of its bytes; when
  // it passes, the connection is dropped and the call fails
  // (kDeadlineExceeded). Zero means none.
  std::chrono::nanoseconds writeTimeout{0};
};

// Answers a WebSocket handshake and takes the connection over. A request
// that is not a WebSocket handshake gets 400 (426 for a bad version) and a
// refused origin 403, written to w; the error says why.
Result<std::unique_ptr<WebSocket>> Upgrade(ResponseWriter& w, Request& r,
                                           const UpgradeOptions& options = {});

struct DialOptions {
  // When set, connect to this Unix socket whatever the URL's host says.
  std::string unixSocket;
  // Extra header lines of the handshake request (Origin, Cookie, ...).
  Headers headers;
  std::size_t maxMessageSize = 0;
  // Limit for connecting plus the handshake; zero means none.
  std::chrono::nanoseconds handshakeTimeout{0};
};

// The answer of a handshake the server refused.
struct DialRefusal {
  int status = 0;
  Headers headers;
  std::string body;
};

// Connects to a "ws://host:port/path?query" URL and makes the handshake.
// When the server answers with something other than 101, fails (kUnavailable)
// and fills *refusal (when given) with that answer.
Result<std::unique_ptr<WebSocket>> Dial(std::string_view url, const DialOptions& options = {},
                                        DialRefusal* refusal = nullptr);

}  // namespace quorl::http
