// Shared state of a Server and the pieces its connection threads use. Only
// the server's .cpp files include this. Lock order: State::mu before
// DisconnectWatcher::mu_ (the watcher never calls back into the server).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "http/server.h"

namespace quorl::http {

namespace internal {

// Ends a request's context when its client hangs up while the handler runs.
// One thread polls every watched socket for a hang-up; it starts with the
// first Watch and stops in the destructor.
class DisconnectWatcher {
 public:
  DisconnectWatcher();
  ~DisconnectWatcher();

  // Cancels ctx when the peer of fd hangs up. The fd must stay open until
  // Unwatch returns.
  std::uint64_t Watch(int fd, ContextPtr ctx);
  void Unwatch(std::uint64_t id);

 private:
  void loop();
  void wake();

  int wakeFd_ = -1;
  std::mutex mu_;  // guards the fields below
  bool stop_ = false;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::pair<int, ContextPtr>> watched_;
  std::thread thread_;
};

struct ConnRecord {
  int fd = -1;            // -1 once closed or hijacked
  bool idle = true;       // waiting for a request (no bytes of it yet)
  bool hijacked = false;  // no longer counted by Shutdown
  std::thread thread;
};

}  // namespace internal

struct Server::State {
  Handler handler;
  ServerOptions opts;
  ContextPtr base;
  internal::DisconnectWatcher watcher;

  // Closing the write end wakes every poll that includes the read end.
  int stopRead = -1;
  int stopWrite = -1;

  mutable std::mutex mu;  // guards everything below
  std::condition_variable changed;
  bool stopping = false;  // Shutdown or Close was called
  int serving = 0;        // Serve calls running
  std::uint64_t nextConn = 1;
  std::map<std::uint64_t, internal::ConnRecord> conns;
  std::vector<std::thread> finished;  // threads of ended connections, to join

  State(Handler h, ServerOptions o);
  ~State();

  // Starts the thread of an accepted connection (fd is owned from here).
  void StartConn(int fd, bool viaUnix, std::string remote);
  // Runs one connection to its end (on its own thread).
  void ServeConn(std::uint64_t id, int fd, bool viaUnix, const std::string& remote,
                 std::chrono::steady_clock::time_point accepted);
  // Marks connection id as between requests (idle) or serving one.
  void SetIdle(std::uint64_t id, bool idle);
  // Hands the descriptor over to a hijacker: the server forgets it.
  void MarkHijacked(std::uint64_t id);
  bool Stopping() const;
  // Joins threads of ended connections.
  void Reap();
};

}  // namespace quorl::http
