// SessionWatch: ends the contexts of requests still running for a session
// that is no longer live, so an event stream, a log that follows, a terminal
// or an operation's output stops when its session is signed out, ended from
// the account page, ended by a password change, or ended by `dovuva passwd`
// in another process. Changes made in this process call Sweep at once; a
// thread of its own (started with the first watched request, stopped in the
// destructor) sweeps every interval while requests are watched, which is how
// changes of the account tool are noticed. Every method is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/context.h"

namespace quorl::auth {

// True when ctx ended because its session did (and not because the client
// left or the daemon is stopping): a stream then sends nothing more.
bool SessionEnded(const Context& ctx);

class SessionWatch {
 public:
  // The ids of the live sessions now; nullopt when they cannot be told (an
  // unreadable account file ends nothing).
  using LiveIds = std::function<std::optional<std::set<std::string>>()>;

  SessionWatch(LiveIds live, std::chrono::milliseconds interval);
  ~SessionWatch();
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

  // Watches ctx under session id until Remove(the returned token).
  std::uint64_t Add(const std::string& id, ContextPtr ctx);
  void Remove(std::uint64_t token);
  // Cancels every watched context whose session is not live now.
  void Sweep();
  // Requests watched now.
  std::size_t Count() const;

 private:
  struct Entry {
    std::string id;
    ContextPtr ctx;
  };
  void loop();

  const LiveIds live_;
  const std::chrono::milliseconds interval_;
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable wake_;
  bool stop_ = false;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Entry> watched_;
  std::thread thread_;
};

}  // namespace quorl::auth
