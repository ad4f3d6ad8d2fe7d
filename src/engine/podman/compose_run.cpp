/*
 * Runs podman-compose through the backend's runner while a watch thread polls the stack's failed
 * containers each kDepWatchTick and passes them, with the time of compose's last output, to
 * DepWatch. When DepWatch answers some containers, the watch stores them as culprits under a mutex
 * and cancels killNow, which the runner uses to kill compose's group. Once the run returns,
 * cancelling done stops the watch, and the stored culprits turn into a report with their last log
 * lines and errDependencyFailed.
 */
#include "engine/podman/compose_run.h"

#include <fmt/format.h>

#include <csignal>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "engine/podman/backend.h"
#include "engine/podman/containers.h"
#include "engine/podman/health.h"
#include "engine/podman/network_settings.h"
#include "engine/podman/notice.h"
#include "stack/stack.h"

namespace quorl::podman {
namespace {

constexpr char kDependencyFailed[] = "a service the stack waits on failed";

}  // namespace

// The error is told apart by its kind together with its exact message, so isDependencyFailed
// matches only this text under kConflict.
Error errDependencyFailed() { return Error(kDependencyFailed, ErrorKind::kConflict); }

bool isDependencyFailed(const Error& e) {
  return e.kind() == ErrorKind::kConflict && e.message() == kDependencyFailed;
}

std::vector<FailedContainer> DepWatch::observe(Clock::SteadyTime now,
                                               const std::vector<FailedContainer>& failed,
                                               Clock::SteadyTime lastCmd) {
  // Rebuilding the map from the current list drops containers that are no longer failed, so one
  // that fails again starts its grace anew. A container still failed keeps its first time: seen at
  // 0 s and again at 18 s, it stays at 0 s.
  std::map<std::string, Clock::SteadyTime> next;
  for (const auto& f : failed) {
    auto it = since_.find(f.id);
    next[f.id] = it != since_.end() ? it->second : now;
  }
  since_ = std::move(next);
  std::vector<FailedContainer> act;
  // since_ is updated before this check, so failure times keep counting even while compose is
  // writing.
  if (now - lastCmd < grace_) return act;
  for (const auto& f : failed) {
    // Every f was just entered into since_, so this lookup adds nothing. With a grace of 20 s, a
    // container first seen at 10 s is acted on at 30 s.
    if (now - since_[f.id] >= grace_) act.push_back(f);
  }
  return act;
}

std::vector<FailedContainer> failedContainers(const Backend& b, const ContextPtr& ctx,
                                              const stack::Stack& st) {
  std::vector<FailedContainer> out;
  auto listed = listStackContainers(b, ctx, st.name);
  if (!listed) return out;
  for (const auto& c : *listed) {
    // Only containers that are not running count. A created one counts only through a start error.
    if (c.state != "exited" && c.state != "stopped" && c.state != "created") continue;
    auto h = inspectHealth(b, ctx, c.id);
    // A container whose inspection fails is skipped.
    if (!h) continue;
    std::string svc = serviceOf(c);
    // A container without a service label is named by its container name.
    if (svc.empty()) svc = nameOf(c);
    if (!h->error.empty()) {
      out.push_back({c.id, svc, "could not start: " + h->error});
    } else if (c.state != "created" && h->exitCode != 0) {
      out.push_back({c.id, svc, fmt::format("exited with code {}", h->exitCode)});
    }
  }
  return out;
}

std::string lastLogLines(const Backend& b, const ContextPtr& ctx, const std::string& id, int n) {
  auto out = b.runner().CombinedOutput(ctx, "podman", {"logs", "--tail", std::to_string(n), id});
  return std::string(TrimRight(out.data, "\n"));
}

quorl::Status composeUp(const Backend& b, const ContextPtr& ctx, Writer& w, const stack::Stack& st,
                        const std::vector<std::string>& upArgs) {
  ComposeFile file(b, w, st);
  auto args = file.with(upArgs);
  (void)w.Write(fmt::format("$ podman-compose {}\n", Join(args, " ")));
  Clock& clock = b.clock();
  // The stamped writer records when compose last wrote, which the watch passes to DepWatch as
  // lastCmd.
  StampedWriter sw(w, clock);

  // Ending killNow kills compose's whole process group at once: once a
  // dependency failed it would wait forever, so there is nothing to stop in
  // order.
  auto killNow = Context::WithCancel(Context::Background());
  auto done = Context::WithCancel(Context::Background());
  std::mutex mu;  // guards culprits
  std::vector<FailedContainer> culprits;

  auto stopNotice =
      quietNotice(sw, "waiting on podman-compose (it prints nothing while a container starts)");
  // The thread captures locals by reference; it is joined before composeUp returns, so they
  // outlive it.
  std::thread watch([&] {
    DepWatch dw;
    while (SleepFor(clock, done.get(), kDepWatchTick)) {
      auto failed = failedContainers(b, ctx, st);
      auto act = dw.observe(clock.Steady(), failed, sw.lastCmdWrite());
      if (act.empty()) continue;
      {
        std::lock_guard lock(mu);
        // The culprits are stored before killNow is cancelled, so they are in place by the time
        // the run returns.
        culprits = std::move(act);
      }
      killNow->Cancel();
      // The watch acts at most once: the kill ends compose.
      return;
    }
  });

  hostexec::Options o;
  o.Dir = st.dir;
  o.Stdout = &sw;
  o.Stderr = &sw;
  o.KillGroup = true;
  // Stopping compose when the operation ends early: SIGTERM to its whole
  // group lets it stop its children in order; whatever still runs 10 s later
  // is killed.
  o.CancelSignal = SIGTERM;
  o.CancelGrace = std::chrono::seconds(10);
  o.KillNow = killNow;
  o.WaitDelay = kComposeStopWait;
  auto result = b.runner().RunOpts(ctx, o, "podman-compose", args);
  // Cancelling done before the join ends the watch's sleep loop; without it the join would wait
  // for an action that may never come.
  done->Cancel();
  watch.join();
  stopNotice();

  std::vector<FailedContainer> failed;
  {
    std::lock_guard lock(mu);
    failed = culprits;
  }
  // With no culprits, compose's own result, error or not, is returned unchanged.
  if (failed.empty()) return result;
  for (const auto& f : failed) {
    (void)w.Write(fmt::format("\n[error] {} {}; the services that need it were never started\n",
                              f.service, f.why));
    auto lines = lastLogLines(b, ctx, f.id, kFailedLogLines);
    if (!lines.empty()) {
      (void)w.Write(fmt::format("--- last lines from {} ---\n{}\n", f.service, lines));
    }
  }
  (void)w.Write(fmt::format(
      "[quorl] podman-compose waits for a service like that forever; stopped it after {}\n",
      FormatDuration(kDepGrace)));
  return std::unexpected(errDependencyFailed());
}

}  // namespace quorl::podman
