// ResponseWriter: how a handler answers. The server's writer buffers a little
// output; a handler that ends without flushing gets a Content-Length reply, one
// that flushes (or writes more than the buffer) without a declared length
// gets chunked encoding. Only the handler's thread uses a ResponseWriter.
// It is an interface so middleware can wrap it and tests can record it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/headers.h"

namespace quorl::http {

// A connection taken over from the server (Hijack): the socket and whatever
// the server had already read past the request. Owns the descriptor (closed
// on destruction unless released).
class Conn {
 public:
  Conn() = default;
  Conn(int fd, std::string buffered, bool viaUnixSocket)
      : fd_(fd), buffered_(std::move(buffered)), viaUnixSocket_(viaUnixSocket) {}
  ~Conn();
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;

  int fd() const { return fd_; }
  // Bytes received after the request that the server read ahead.
  const std::string& buffered() const { return buffered_; }
  bool viaUnixSocket() const { return viaUnixSocket_; }
  // Gives up ownership of the descriptor.
  int Release();

 private:
  int fd_ = -1;
  std::string buffered_;
  bool viaUnixSocket_ = false;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The reply's header lines; changes after the status was sent are ignored.
  virtual Headers& headers() = 0;
  // Sends the status line and headers. Only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending status 200 first when no status was sent.
  // Fails once the client is gone.
  virtual Status Write(std::string_view data) = 0;
  // Sends what is buffered to the client now (status and headers included).
  virtual Status Flush() = 0;
  // Whether Flush reaches the client (false for a writer that cannot stream).
  virtual bool CanFlush() const { return true; }
  // Takes the raw connection over; the server forgets it. Fails when the
  // response was already started or the writer has no connection.
  virtual Result<Conn> Hijack() = 0;
  // The status sent, or 0 while none was sent.
  virtual int status() const = 0;
};

// Status text of a code ("Not Found"); "" when unknown.
std::string_view StatusText(int status);

}  // namespace quorl::http
