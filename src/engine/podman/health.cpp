/*
 * Judges the health of podman containers in two ways. serviceHealthWithin reads the backend's
 * probes (jail lookup, port listening, log tail) and clock to turn one listed container into a
 * verdict. watchHealthy lists a stack's containers and keeps each one's first inspection from
 * inspectHealth. It then re-inspects them every kHealthPoll until the window is over or every one
 * has failed, and writes each restart, stop, unhealthy state or disappearance to the writer.
 * Survivors finally go through serviceHealthWithin with no window. The watch runs under a child
 * context whose cancel goes to engine::WatchStarted, so another action can end it early.
 */
#include "engine/podman/health.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "engine/podman/backend.h"
#include "engine/support.h"
#include "engine/watch.h"
#include "stack/stack.h"

namespace quorl::podman {
namespace {

using nlohmann::json;

// Paired with kNotFound, this message marks a missing container. inspectHealth rewrites every
// not-found inspection error to it, so isNoSuchContainer can tell these apart from not-found
// errors raised elsewhere.
constexpr char kNoSuchContainer[] = "no such container";

// One container followed by the watch.
struct Watched {
  std::string svc;
  std::string id;
  // The listing's snapshot of the container. It is never refreshed during the watch and feeds only
  // the final serviceHealthWithin check.
  LibpodContainer ctr;
  // The inspection taken before the loop. A later restart count above it, or a different start
  // time, counts as a restart.
  ContainerHealth first;
  // Set once a failure is written. Failed containers are skipped by the loop, the final checks and
  // the stayed-up lines, so each failure is reported once.
  bool failed = false;
  std::int64_t unsure = 0;  // inspections in a row that failed for another reason
  // The error of the latest failed inspection, quoted in the end-of-watch warning.
  Error lastErr;
};

// An unknown start (0 or below) never counts as recent. Example: started 10 s ago with a 60 s
// window gives 10 < 60, true; started 3600 s ago gives false. With a zero window it is false for
// any past start.
bool startedWithin(const Backend& b, const LibpodContainer& c, std::chrono::seconds window) {
  if (c.startedAt <= 0) return false;
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(b.clock().Now().time_since_epoch()).count();
  return now - c.startedAt < window.count();
}

// Whether the watch ends at a stop test; writes the takeover line when another
// action stopped it.
bool stopTest(const ContextPtr& ctx, const ContextPtr& watchCtx, Writer& w) {
  // watchCtx is a child of ctx, so it is done when the operation ended or when its own stop
  // function ran. Only the latter, seen as ctx still live, earns the takeover line.
  if (!watchCtx->Done()) return false;
  if (!ctx->Done()) (void)w.Write("[quorl] stopped checking: another action took over\n");
  return true;
}

}  // namespace

// Kind and message must both match, so only errors built by inspectHealth from a not-found
// inspection count.
bool isNoSuchContainer(const Error& e) {
  return e.Is(ErrorKind::kNotFound) && e.message() == kNoSuchContainer;
}

Result<ContainerHealth> inspectHealth(const Backend& b, const ContextPtr& ctx,
                                      const std::string& id) {
  auto inspected = inspectContainer(b, ctx, id);
  if (!inspected) {
    // Any not-found from the inspection becomes the fixed message that isNoSuchContainer looks
    // for; every other error passes through unchanged.
    if (inspected.error().kind() == ErrorKind::kNotFound) {
      return Fail(kNoSuchContainer, ErrorKind::kNotFound);
    }
    return std::unexpected(inspected.error());
  }
  const json& doc = *inspected;
  try {
    ContainerHealth h;
    // Missing fields keep their defaults. A field of the wrong type makes value() throw, and the
    // catch turns that into a failure.
    h.restartCount = doc.value("RestartCount", std::int64_t{0});
    if (auto s = doc.find("State"); s != doc.end() && s->is_object()) {
      h.running = s->value("Running", false);
      h.exitCode = s->value("ExitCode", std::int64_t{0});
      h.error = s->value("Error", std::string());
      // dump() keeps the JSON text, quotes included; startedAt is only compared for equality
      // between inspections. A null or missing value leaves it empty.
      if (auto t = s->find("StartedAt"); t != s->end() && !t->is_null()) h.startedAt = t->dump();
      // health stays nullopt when State has no Health object, and the watch then never reports the
      // container unhealthy.
      if (auto hc = s->find("Health"); hc != s->end() && hc->is_object()) {
        h.health = hc->value("Status", std::string());
      }
    }
    return h;
  } catch (const json::exception& e) {
    return Fail(e.what());
  }
}

std::pair<std::string, std::string> serviceHealthWithin(const Backend& b, const ContextPtr& ctx,
                                                        const LibpodContainer& c,
                                                        std::chrono::seconds window) {
  const Probes& p = b.probes();
  // A failing healthcheck wins over every other signal. The match ignores case, so "Unhealthy"
  // counts too.
  if (EqualFold(c.status, "unhealthy")) {
    auto reason = engine::CrashReason(p.logTail(ctx, c.id));
    if (reason.empty()) return {"crashed", "container healthcheck reports unhealthy -- see Logs"};
    return {"crashed", "container healthcheck reports unhealthy: " + reason};
  }
  // An empty jail id means no jail was found; the port probes and the log checks further down are
  // then skipped.
  std::string jid = p.jailOf(ctx, c.id);
  bool nothingListens = false;
  if (!jid.empty()) {
    bool asked = false;
    // One listening port is enough for "running", even with restarts on record. Ports without a
    // container port are skipped, and an empty protocol means tcp.
    for (const auto& port : c.ports) {
      if (port.containerPort <= 0) continue;
      asked = true;
      std::string proto = port.protocol.empty() ? "tcp" : port.protocol;
      if (p.listening(ctx, jid, proto, port.containerPort)) return {"running", ""};
    }
    // Set only when at least one port was actually probed, so a jailed container with no ports is
    // never called "starting" for this reason.
    nothingListens = asked;
  }
  // Two or more restarts mean a crash loop when there is no window, or when the last start lies
  // inside it. Example: 4 restarts, started 3600 s ago, 60 s window is not a loop.
  if (c.restarts >= 2 && (window.count() == 0 || startedWithin(b, c, window))) {
    auto reason = engine::CrashReason(p.logTail(ctx, c.id));
    if (reason.empty()) {
      return {"crashed", fmt::format("crash-looping: restarted {} times -- see Logs", c.restarts)};
    }
    return {"crashed", fmt::format("crash-looping (restarted {} times): {}", c.restarts, reason)};
  }
  // With no jail the log check is skipped and the container counts as running.
  if (jid.empty()) return {"running", ""};
  auto logs = p.logTail(ctx, c.id);
  if (engine::CrashedInLog(logs)) {
    // A crash soon after the start is read as the app restarting while it waits. With window 0,
    // startedWithin is false for any past start, so the crash is reported instead.
    if (startedWithin(b, c, window)) {
      return {"starting",
              "starting up -- the app restarted while it waits (for its database, say)"};
    }
    auto reason = engine::CrashReason(logs);
    if (reason.empty())
      return {"crashed", "the app inside the container keeps crashing -- see Logs"};
    return {"crashed", "the app keeps crashing: " + reason};
  }
  if (nothingListens)
    return {"starting", "container is up but nothing is listening on its port yet"};
  return {"running", ""};
}

void watchHealthy(const Backend& b, const ContextPtr& ctx, Writer& w, const stack::Stack& st,
                  const std::vector<std::string>& services, std::chrono::seconds window,
                  const std::string& what) {
  auto listed = listStackContainers(b, ctx, st.name);
  if (!listed) {
    (void)w.Write(
        fmt::format("\n[error] cannot watch the containers after {}: {}\n", what, listed.error()));
    return;
  }
  std::vector<Watched> watched;
  for (const auto& c : filterByServices(*listed, services)) {
    auto h = inspectHealth(b, ctx, c.id);
    // Containers whose first inspection fails are left out. If none remain, the watch writes
    // nothing at all.
    if (!h) continue;
    watched.push_back({serviceOf(c), c.id, c, *h});
  }
  if (watched.empty()) return;
  // The header says "stays" for one service and "stay" for several.
  std::vector<std::string> svcs;
  for (const auto& x : watched) svcs.push_back(x.svc);
  (void)w.Write(fmt::format("\n[quorl] checking {} stay{} up for {}\n", Join(svcs, ", "),
                            watched.size() == 1 ? "s" : "", FormatDuration(window)));

  // The watch's own context, ended by the stop function, by ctx ending, or by CancelAtEnd on every
  // return path.
  auto watchCtx = Context::WithCancel(ctx);
  struct CancelAtEnd {
    ContextPtr c;
    ~CancelAtEnd() { c->Cancel(); }
  } cancelAtEnd{watchCtx};
  // The stop function holds only a weak pointer, so a call after the watch ended finds no context
  // and does nothing; it may come from any thread.
  engine::WatchStarted(ctx, [weak = std::weak_ptr<Context>(watchCtx)] {
    if (auto c = weak.lock()) c->Cancel();
  });
  Clock& clock = b.clock();
  auto deadline = clock.Steady() + window;
  for (;;) {
    bool anyFine = false;
    for (auto& x : watched) {
      if (x.failed) continue;
      auto h = inspectHealth(b, watchCtx, x.id);
      if (!h) {
        if (isNoSuchContainer(h.error())) {
          (void)w.Write(fmt::format("[error] {} is gone since {}\n", x.svc, what));
          x.failed = true;
          continue;
        }
        ++x.unsure;
        x.lastErr = h.error();
        // An inspection that failed for another reason keeps the loop going, as the container may
        // still be fine. The streak is judged after the loop.
        anyFine = true;
        continue;
      }
      x.unsure = 0;
      if (h->running) {
        // Either a higher restart count or a changed start time counts as a restart.
        if (h->restartCount > x.first.restartCount || h->startedAt != x.first.startedAt) {
          (void)w.Write(fmt::format(
              "[error] {} restarted since {} -- it is crash-looping; see its logs\n", x.svc, what));
          x.failed = true;
        } else if (h->health && *h->health == "unhealthy") {
          (void)w.Write(fmt::format("[error] {} reports unhealthy since {}\n", x.svc, what));
          x.failed = true;
        } else {
          anyFine = true;
        }
      } else {
        (void)w.Write(fmt::format("[error] {} stopped after {} (exit code {}) -- see its logs\n",
                                  x.svc, what, h->exitCode));
        x.failed = true;
      }
    }
    if (stopTest(ctx, watchCtx, w)) return;
    // Ends when no container is fine or unsure any more (all have failed) or once the window is
    // over.
    if (!anyFine || clock.Steady() >= deadline) break;
    // A false return means the sleep was cut short; the watch stops, writing the takeover line
    // only if its own stop function caused it.
    if (!SleepFor(clock, watchCtx.get(), kHealthPoll)) {
      (void)stopTest(ctx, watchCtx, w);
      return;
    }
  }
  for (auto& x : watched) {
    if (x.failed) continue;
    // Warns when the run of failed inspections at the end reaches half the window's seconds.
    // Example: window 30 and 15 failures in a row give 30 >= 30.
    if (x.unsure > 0 && 2 * x.unsure >= window.count()) {
      (void)w.Write(fmt::format(
          "[warn] could not ask podman about {} while watching it ({}); check it on the page\n",
          x.svc, x.lastErr));
    }
    // Runs on the listing's snapshot with window 0, so two or more listed restarts already mean
    // crashed. A "starting" verdict is not reported.
    auto [verdict, detail] = serviceHealthWithin(b, watchCtx, x.ctr, std::chrono::seconds(0));
    // The probes take time, so a stop that arrived meanwhile is honoured before anything more is
    // written.
    if (stopTest(ctx, watchCtx, w)) return;
    if (verdict == "crashed") {
      constexpr std::string_view kPrefix = "the app keeps crashing: ";
      // Only the log-crash detail that carries a reason is quoted. Every other crashed detail
      // (unhealthy, crash loop, no reason) gets the generic line.
      if (HasPrefix(detail, kPrefix)) {
        (void)w.Write(fmt::format("[error] {} keeps crashing since {}: {}\n", x.svc, what,
                                  detail.substr(kPrefix.size())));
      } else {
        (void)w.Write(
            fmt::format("[error] {} keeps crashing inside its container since {} -- see its logs\n",
                        x.svc, what));
      }
      x.failed = true;
    }
  }
  // Only containers that never failed get the stayed-up line, in listing order.
  for (const auto& x : watched) {
    if (!x.failed) {
      (void)w.Write(
          fmt::format("[quorl] {} has stayed up for {}\n", x.svc, FormatDuration(window)));
    }
  }
}

}  // namespace quorl::podman
