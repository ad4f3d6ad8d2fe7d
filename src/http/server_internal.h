// Shared state of a Server and the pieces its connection threads use. Only
// the server's .cpp files include this. Lock order: State::mu before
// DisconnectWatcher::mu_ (the watcher never calls back into the server).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "http/server.h"

namespace quorl::http {

namespace internal {

// Ends a request's context when its client hangs up while the handler runs.
// Each connection is registered once (epoll, edge-triggered hang-up events);
// starting and ending a request only swaps a pointer, so the hot path makes
// no system call and takes no shared lock. One thread waits for the events;
// it starts with the first Add and stops in the destructor.
class DisconnectWatcher {
 public:
  // The watch of one connection.
  class Watch {
   public:
    // The request now running: cancelled at once if the peer hung up already.
    void Begin(const ContextPtr& ctx);
    void End();

   private:
    friend class DisconnectWatcher;
    std::uint64_t id_ = 0;
    int fd_ = -1;
    std::mutex mu_;  // guards the two fields below
    bool hungUp_ = false;
    ContextPtr current_;
  };

  DisconnectWatcher() = default;
  ~DisconnectWatcher();

  // Starts watching fd (which must stay open until Remove returns).
  std::shared_ptr<Watch> Add(int fd);
  void Remove(const std::shared_ptr<Watch>& w);

 private:
  void loop();

  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::mutex mu_;  // guards the fields below
  bool stop_ = false;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Watch>> watched_;
  std::thread thread_;
};

struct ConnRecord {
  int fd = -1;            // -1 once closed or hijacked
  std::string client;     // the host part of a TCP client's address, "" otherwise
  bool hijacked = false;  // no longer counted by Shutdown
  ContextPtr ctx;         // parent of the connection's request contexts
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

  std::atomic<bool> stopping = false;  // Shutdown or Close was called (set under mu)

  mutable std::mutex mu;  // guards everything below
  std::condition_variable changed;
  int serving = 0;  // Serve calls running
  std::uint64_t nextConn = 1;
  std::map<std::uint64_t, internal::ConnRecord> conns;
  std::map<std::string, std::size_t> perClient;  // open connections by ConnRecord::client
  std::vector<std::thread> finished;  // threads of ended connections, to join
  // Refusals are logged at most once per interval, with a count of the rest.
  std::chrono::steady_clock::time_point refusedLoggedAt{};
  std::uint64_t refusedUnlogged = 0;

  State(Handler h, ServerOptions o);
  ~State();

  // Starts the thread of an accepted connection (fd is owned from here). A
  // connection over a cap, or one whose thread cannot be made, is closed
  // (after a 503 when over a cap) and logged.
  void StartConn(int fd, bool viaUnix, std::string remote);
  // Logs why a connection was turned away, throttled; called without mu.
  void NoteRefused(const std::string& remote, std::string_view why);
  // Runs one connection to its end (on its own thread).
  void ServeConn(std::uint64_t id, int fd, bool viaUnix, const std::string& remote,
                 std::chrono::steady_clock::time_point accepted);
  // Hands the descriptor over to a hijacker: the server forgets it.
  void MarkHijacked(std::uint64_t id);
  bool Stopping() const;
  // Joins threads of ended connections.
  void Reap();
};

}  // namespace quorl::http
