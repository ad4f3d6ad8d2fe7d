// Server: serves one Handler on TCP and Unix-socket listeners, one thread per
// connection (the server owns and joins them). Caps on the connections open at
// once, overall and per client address; time limits for reading a request's
// headers, for each wait on its body and on every write, and for an idle
// keep-alive connection. Shutdown stops listening, closes idle connections
// and waits for requests in progress. All methods are thread-safe; Serve
// blocks its caller.
//
//   http::Server srv(handler, {.readHeaderTimeout = 10s, .idleTimeout = 120s});
//   auto l = http::Listener::Tcp(":3567");     // or Listener::Unix(path)
//   srv.Serve(std::move(*l));                  // returns after Shutdown
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/handler.h"

namespace quorl::http {

// A listening socket, close-on-exec. Move-only; closes on destruction.
class Listener {
 public:
  // Listens on "host:port"; ":port" means every address, port 0 a free one.
  static Result<Listener> Tcp(std::string_view address);
  // Listens on a Unix stream socket at path, created with mode 0600 from the
  // start, and removed again when the listener closes. A socket file that still answers is left
  // alone (kInUse, "already in use"); one that no longer answers is replaced. A file that is not a
  // socket is refused (kAlreadyExists).
  static Result<Listener> Unix(const std::string& path);

  Listener() = default;
  ~Listener();
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;

  // "127.0.0.1:43210" with the real port, "[::]:3567", or the socket path.
  const std::string& address() const { return address_; }
  // The bound TCP port (0 for a Unix socket).
  int port() const { return port_; }
  bool isUnix() const { return isUnix_; }
  int fd() const { return fd_; }
  int Release();

 private:
  int fd_ = -1;
  std::string address_;
  int port_ = 0;
  bool isUnix_ = false;
  // The socket file's identity, so closing removes only our own file.
  unsigned long dev_ = 0;
  unsigned long ino_ = 0;
};

struct ServerOptions {
  // Limit for reading a request's line and headers; zero means none.
  std::chrono::nanoseconds readHeaderTimeout{0};
  // Limit for waiting for the next request on a kept-alive connection; zero
  // means the header limit applies.
  std::chrono::nanoseconds idleTimeout{0};
  // Limit for each wait on more request body bytes, renewed whenever some
  // arrive; zero means none. A body read that times out fails (kDeadlineExceeded).
  std::chrono::nanoseconds bodyReadTimeout{0};
  // Limit for each wait while the client does not take the reply's bytes,
  // renewed whenever some go out; zero means none. A write that times out
  // fails, ends the request's context and closes the connection.
  std::chrono::nanoseconds writeTimeout{0};
  // Largest request line plus headers; larger requests get 431.
  std::size_t maxHeaderBytes = 1 << 20;
  // Connections served at once; a connection over the cap is answered 503
  // and closed without a thread of its own. Zero means no cap.
  std::size_t maxConnections = 0;
  // Connections served at once for one client address (the host part of the
  // remote address; not applied to Unix-socket clients). Zero means no cap.
  std::size_t maxConnectionsPerClient = 0;
  // Parent of every request context; Background() when null.
  ContextPtr baseContext;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Close, then waits for every running handler to return and joins its
  // thread. A handler that ignores both its context and write failures
  // holds the destructor up.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections until Shutdown or Close; returns Ok then (at once
  // when the server was shut down already). Fails when accepting fails for
  // good. Requests of a Unix listener have viaUnixSocket() set and the
  // remote address "@".
  Status Serve(Listener listener);
  // Listener::Tcp then Serve.
  Status ListenAndServe(std::string_view address);

  // Stops listening, closes idle connections, and waits up to limit for the
  // connections still serving a request to finish (they close after their
  // reply). Fails with kDeadlineExceeded when some were still running at the
  // limit; those are left to finish on their own.
  Status Shutdown(std::chrono::nanoseconds limit);
  // Stops listening, closes every connection at once and ends the contexts
  // of the requests still running (hijacked connections' included).
  void Close();

  // Connections open now (for tests and shutdown logs).
  std::size_t OpenConnections() const;

  struct State;  // internal to the server's .cpp files

 private:
  std::shared_ptr<State> s_;
};

// Makes writes to a closed socket fail with EPIPE instead of killing the
// process. The daemon calls it once at start.
void IgnoreSigpipe();

// Raises the soft limit on open descriptors to the hard limit (a failure
// leaves it as it was) and returns the soft limit in force afterwards.
std::size_t RaiseOpenFileLimit();

// How a daemon shares its descriptors between its two listeners: the TCP
// server gets a cap overall and per client, the Unix socket a cap of its own
// that TCP clients can never take, and a reserve is left for the files,
// pipes and sockets the handlers open.
struct ConnectionCaps {
  std::size_t tcp = 0;
  std::size_t tcpPerClient = 0;
  std::size_t local = 0;
};
ConnectionCaps CapsForOpenFiles(std::size_t openFileLimit);

}  // namespace quorl::http
