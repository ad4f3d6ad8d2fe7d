// The start-on-boot pass: once per daemon start, on a thread of its own, it
// brings back what should run (stacks desired "running" unless every restart
// policy says "no"; right after a host boot, stopped stacks with an "always"
// policy) and finishes deletes that a restart cut short, one stack after
// another, each under the stack operation lock. BootStarter owns the pass's
// thread: start() and stop() belong to the start-up thread; stop() also runs
// from the destructor, so the pass never outlives the Server it uses.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "cleanup/delete.h"
#include "daemon/boot_policy.h"
#include "ops/stack_locks.h"

namespace quorl::daemon {

class Server;

// What removing a stack came to: code 0 when it was removed, else an HTTP
// status with the reason.
using RemoveOutcome = cleanup::RemoveOutcome;

// Removes a stack with its app data kept (the caller holds its operation
// lock); ctx bounds the engine work.
using StackRemover = std::function<RemoveOutcome(const ContextPtr& ctx, const std::string& name)>;

// Logs the address notes of one stack: each kept note, then each refused pin
// as "NOT pinned, the address is taken".
void logKept(const std::string& name, const std::vector<std::string>& kept,
             const std::vector<std::string>& refused);

struct BootOptions {
  Clock* clock = &RealClock();         // the limits below and the settle time
  ops::OpLocks* locks = nullptr;       // stackOps() when null
  std::shared_ptr<BootPolicy> policy;  // the server's when null
  StackRemover remove;                 // Server::removeStack without data when null
};

class BootStarter {
 public:
  // An engine's own boot start is awaited at most this long.
  static constexpr std::chrono::seconds kSettleLimit{600};
  // Everything done to one stack from its first status query on.
  static constexpr std::chrono::seconds kStackLimit{600};

  explicit BootStarter(Server& server, BootOptions options = {});
  BootStarter(const BootStarter&) = delete;
  BootStarter& operator=(const BootStarter&) = delete;
  ~BootStarter() { stop(); }

  // Runs the pass on the starter's thread. Once only.
  void start();
  // The pass itself, on the caller's thread (start() runs it; tests call it).
  void run();
  // Ends the pass's waits (engine settling, status queries, a bring-up) and
  // joins its thread. Call after the shutdown's wait for running operations;
  // idempotent.
  void stop();

 private:
  void settleBoot(engine::Backend& backend, const std::string& engineName,
                  std::set<std::string>& settled);
  void finishDelete(const std::string& name);
  void bootStack(const std::string& name, const std::string& desired, bool booted);
  void keepAndLog(const ContextPtr& ctx, const stack::Stack& st);
  bool ending() const;

  Server& server_;
  Clock& clock_;
  ops::OpLocks& locks_;
  const std::shared_ptr<BootPolicy> policy_;
  const StackRemover remove_;
  // Every wait of the pass derives from it; stop() cancels it.
  const ContextPtr passCtx_ = Context::WithCancel(Context::Background());
  std::jthread thread_;
};

}  // namespace quorl::daemon
