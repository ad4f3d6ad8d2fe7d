// Interactive terminals inside podman containers: an exec session created
// through the libpod API and started on a connection of its own to podman's
// socket, switched to a raw byte stream. The session owns that connection;
// Read and Write may run on two threads at once while a third resizes or
// closes it. Closing makes sure nothing the session started keeps running.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/backend.h"
#include "engine/host.h"
#include "engine/podman/client.h"
#include "hostexec/runner.h"

namespace quorl::podman {

// What a session uses of the host when it reaps what it started.
struct ExecHost {
  Clock* clock = &RealClock();         // the API requests' 10 s limits
  hostexec::Runner* runner = nullptr;  // null: hostexec::Default(); runs `ps`
  std::string psPath = "ps";           // looked up on the search path
  // Sends a signal to a host process; null: kill(2).
  std::function<int(std::int64_t pid, int sig)> kill;
  engine::ReapHost reap;  // where the shell tag's processes are found
};

class ApiExecSession : public engine::ExecSession {
 public:
  // Takes ownership of fd (the upgraded connection) and of the bytes that
  // were read past the start answer's headers.
  ApiExecSession(int fd, std::string buffered, std::string execID, std::string container,
                 std::string argv0, std::string shellEnv, const std::string& socketPath,
                 ExecHost host);
  ~ApiExecSession() override;

  // Shuts the connection down (ending a Read blocked on another thread),
  // then reaps within 5 s. A second Close reports the connection as closed
  // and reaps again.
  quorl::Status Close() override;
  // The bytes podman sent with the headers first, then the connection's.
  Result<std::size_t> Read(std::span<char> buf) override;
  // Posts the resize (h = rows, w = columns); transport failures only.
  quorl::Status Resize(std::int64_t columns, std::int64_t rows) override;
  Result<std::size_t> Write(std::string_view data) override;

  const std::string& execID() const { return execID_; }
  const std::string& container() const { return container_; }
  const std::string& argv0() const { return argv0_; }
  const std::string& shellEnv() const { return shellEnv_; }

  // Kills what the session left behind: the exec's process (on the host when
  // ps shows it runs argv0, else through `kill -9` inside the container),
  // then every host process carrying the shell tag. Reports nothing.
  void reap(const ContextPtr& ctx);
  // Whether the host process pid runs a program whose base name is name
  // (a login shell's leading "-" ignored).
  bool runsArgv0(std::int64_t pid, const std::string& name);

 private:
  Result<http::ClientResponse> post(const ContextPtr& ctx, const std::string& path,
                                    std::string body);

  const int fd_;
  std::atomic<bool> closed_{false};
  std::string buffered_;  // only the reading thread touches it
  std::size_t bufferedAt_ = 0;
  const std::string execID_;
  const std::string container_;
  const std::string argv0_;
  const std::string shellEnv_;
  const ExecHost host_;
  const SocketClient http_;
};

// Opens a terminal in opts.container running opts.cmd (["/bin/sh"] when
// empty), with TERM=xterm-256color and a fresh shell tag in its environment.
// Every request goes to podman's socket at socketPath; the session keeps a
// client of its own, so it may outlive the backend that opened it.
Result<std::shared_ptr<ApiExecSession>> OpenExec(const ContextPtr& ctx,
                                                 const std::string& socketPath,
                                                 const engine::ExecOptions& opts,
                                                 ExecHost host = {});

// The code of an HTTP status line ("HTTP/1.1 101 UPGRADED" -> 101); 0 when
// the second blank-separated field is missing or not a number.
int statusCode(std::string_view line);

// Whether podman's exec ID is safe to splice into a request line: non-empty
// hexadecimal digits only.
bool validExecID(std::string_view id);

}  // namespace quorl::podman
