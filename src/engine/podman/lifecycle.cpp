// The stream operations of the podman engine. Each front answers at once with
// the stream of an operation thread (OpThreads); the thread's work is below.
#include "engine/podman/lifecycle.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <thread>

#include "base/text.h"
#include "compose/project.h"
#include "engine/podman/backend.h"
#include "engine/podman/bringup.h"
#include "engine/podman/containers.h"
#include "engine/podman/health.h"
#include "engine/podman/image_steps.h"
#include "engine/podman/labels.h"
#include "engine/podman/network_settings.h"
#include "engine/podman/output.h"
#include "stack/stack.h"

namespace quorl::podman {
namespace {

// At most this many list-and-force-remove rounds follow compose down. Whatever is still listed
// after the last round is reported by the final check.
constexpr int kDownRounds = 3;

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// "Jan 2 15:04" in the host's local time.
std::string shortLocalTime(Clock::SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  // localtime_r writes into the local tm instead of shared static storage, which matters because
  // operations run on their own threads.
  localtime_r(&secs, &tm);
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The day is not padded but hour and minute are, so 2 January at 15:04 prints "Jan 2 15:04".
  return fmt::format("{} {} {:02}:{:02}", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min);
}

// Runs compose down, then lists the stack to find and force-remove survivors. The project's
// default network is removed only when an empty listing confirms the stack is gone. Orphan storage
// is cleared last on every path.
void downWork(const Backend& b, const ContextPtr& ctx, Writer& w, const stack::Stack& st) {
  quorl::Status composed;
  {
    ComposeFile file(b, w, st);
    auto [downProg, downArgs] = b.compose().Of(file.with({"down"}));
    composed = b.runStreaming(ctx, w, st.dir, downProg, downArgs);
  }
  bool reached = true;
  for (int round = 0; round < kDownRounds; ++round) {
    auto listed = listStackContainers(b, ctx, st.name);
    // When podman cannot be listed, the error line is added only if compose down also failed. A
    // successful down with podman unreachable is just a warning.
    if (!listed) {
      (void)w.Write(fmt::format(
          "\n[warn] cannot reach podman to check for surviving containers: {}\n", listed.error()));
      if (!composed) {
        (void)w.Write(fmt::format(
            "\n[error] {} may still have containers: compose down failed and podman could not "
            "be asked ({})\n",
            st.name, listed.error()));
      }
      // Setting reached to false skips the final check and the network removal, since an empty
      // stack cannot be confirmed.
      reached = false;
      break;
    }
    auto names = namesOf(*listed);
    // A round with no survivors ends the loop early, so a clean down lists once here and once in
    // the final check.
    if (names.empty()) break;
    // The note is written only on the first round, and only when survivors are found.
    if (round == 0) (void)w.Write("\n[quorl] containers survived compose down; force-removing\n");
    // rm failures are ignored here; the next round or the final check sees whatever is left.
    for (const auto& n : names) (void)b.runStreaming(ctx, w, st.dir, "podman", {"rm", "-f", n});
  }
  if (reached) {
    std::string project = projectOf(st.name);
    auto listed = listStackContainers(b, ctx, st.name);
    if (!listed) {
      (void)w.Write(
          fmt::format("[warn] cannot confirm the stack is gone ({}); leaving {}_default in place\n",
                      listed.error(), project));
      if (!composed) {
        (void)w.Write(fmt::format(
            "\n[error] {} may still have containers: compose down failed and podman could not "
            "be asked ({})\n",
            st.name, listed.error()));
      }
    } else if (auto left = namesOf(*listed); !left.empty()) {
      (void)w.Write(
          fmt::format("\n[error] {} still has containers: {}\n", st.name, Join(left, ", ")));
    } else {
      (void)b.runStreaming(ctx, w, st.dir, "podman", {"network", "rm", "-f", project + "_default"});
    }
  }
  // This also runs when podman could not be listed or containers remain.
  removeOrphanStorage(b, ctx, w, st, readProject(st));
}

// A failed stop writes one error line, worded from the stop's output, and no bring-up is tried.
// After a successful stop the stack is brought up in plain mode from a freshly read project.
void restartWork(const Backend& b, const ContextPtr& ctx, Writer& w, const stack::Stack& st) {
  LastBytes tail;
  TeeWriter tee({&w, &tail});
  quorl::Status stopped;
  {
    ComposeFile file(b, w, st);
    auto [stopProg, stopArgs] = b.compose().Of(file.with({"stop"}));
    stopped = b.runStreaming(ctx, tee, st.dir, stopProg, stopArgs);
  }
  if (!stopped) {
    (void)w.Write(
        fmt::format("\n[error] stop: {}\n", commandError(tail.String(), &stopped.error())));
    return;
  }
  bringUp(b, ctx, w, st, readProject(st), UpMode::kPlain, {});
}

// services holds the names asked for, and targets adds their dependents; targets is empty when
// services is, which means the whole stack. keepStopped marks a stack left stopped with none of
// its targets running.
struct UpdatePlan {
  compose::Project project;
  std::vector<std::string> services;
  std::vector<std::string> targets;
  bool keepStopped = false;
};

void updateWork(const Backend& b, const ContextPtr& ctx, Writer& w, const stack::Stack& st,
                const UpdatePlan& plan) {
  // extra lists the dependents pulled in beyond the requested services, such as web when only db
  // was named.
  std::vector<std::string> extra;
  for (const auto& t : plan.targets) {
    if (!contains(plan.services, t)) extra.push_back(t);
  }
  // A stopped stack gets no recreate, so the note is skipped for it.
  if (!extra.empty() && !plan.keepStopped) {
    (void)w.Write(fmt::format("[quorl] also recreating {}: it depends on {}\n", Join(extra, ", "),
                              Join(plan.services, ", ")));
  }
  (void)b.checkPullSpace(ctx, w, servicesImages(plan.project, plan.services), false);
  LastBytes tail;
  TeeWriter tee({&w, &tail});
  quorl::Status pulled;
  // An empty services pulls through compose even when compose cannot take service names, since a
  // bare pull covers every service either way.
  if (b.compose().pullTakesServices || plan.services.empty()) {
    std::vector<std::string> pull = {"pull"};
    pull.insert(pull.end(), plan.services.begin(), plan.services.end());
    ComposeFile file(b, w, st);
    auto [pullProg, pullArgs] = b.compose().Of(file.with(std::move(pull)));
    pulled = b.runNoticed(ctx, tee, st.dir, "pulling the new images", pullProg, pullArgs);
  } else {
    // This compose pulls every service or none: pull just the named ones'
    // images, so the other services keep what they run.
    std::vector<std::string> seen;
    for (const auto& image : servicesImages(plan.project, plan.services)) {
      if (contains(seen, image)) continue;
      seen.push_back(image);
      // pulled keeps the last pull's result. With no images to pull it stays the default success.
      pulled = b.pullNoticed(ctx, tee, st.dir, image);
      if (!pulled) break;
    }
  }
  if (!pulled) {
    (void)w.Write(
        fmt::format("\n[error] pull: {}\n", commandError(tail.String(), &pulled.error())));
    return;
  }
  // A pull can exit successfully yet print a registry refusal. pullError finds that in the
  // captured output, and the update stops before anything is recreated.
  if (auto pe = pullError(tail.String()); !pe.empty()) {
    (void)w.Write(fmt::format(
        "\n[error] not updated: {}. Nothing was replaced: the stack keeps what it runs\n", pe));
    return;
  }
  // No known platforms are passed, so each kept service's image is inspected again after the pull.
  if (auto lines = wrongPlatform(b, ctx, plan.project, plan.services); !lines.empty()) {
    (void)w.Write(fmt::format("\n{}\n[error] not recreating: the stack keeps what it runs\n",
                              Join(lines, "\n")));
    return;
  }
  // A stopped stack only has its target containers removed, so the next start creates them from
  // the new images. Nothing is started here.
  if (plan.keepStopped) {
    (void)forceRemoveStackContainers(b, ctx, w, st, plan.targets);
    (void)w.Write("\n[quorl] updated and left stopped, as it was: Start runs the new image\n");
    return;
  }
  // start is read before bringUp so verifyRecreated can tell the new containers from the old.
  auto start = b.clock().Now();
  bringUp(b, ctx, w, st, plan.project, UpMode::kRecreate, plan.targets);
  // The health watch runs only when every target was replaced.
  if (verifyRecreated(b, ctx, w, st, plan.targets, start, "updated", "on the image it had")) {
    watchHealthy(b, ctx, w, st, plan.targets, kUpdateWindow, "the update");
  }
}

// Recreates only the targets and verifies them. It then runs a kKeep bring-up with no service list
// before watching the targets' health. A failed verification skips both of the later steps.
void recreateWork(const Backend& b, const ContextPtr& ctx, Writer& w, const stack::Stack& st,
                  const compose::Project& project, const std::vector<std::string>& targets) {
  (void)w.Write(
      fmt::format("[quorl] applying the saved changes: recreating {}\n", Join(targets, ", ")));
  auto start = b.clock().Now();
  bringUp(b, ctx, w, st, project, UpMode::kRecreate, targets);
  if (!verifyRecreated(b, ctx, w, st, targets, start, "given the saved changes",
                       "on its previous configuration")) {
    return;
  }
  bringUp(b, ctx, w, st, project, UpMode::kKeep, {});
  watchHealthy(b, ctx, w, st, targets, kUpdateWindow, "the update");
}

// The bring-up writes into a pipe on its own thread while this thread copies the pipe to w and to
// tail. This lets the finished output be searched for "[error]".
void upWatchedWork(const Backend& b, const ContextPtr& ctx, Writer& w, const stack::Stack& st) {
  auto [innerR, innerW] = MakePipe();
  // The lambda holds its own copy of innerW. Once the local one is reset just below, the thread's
  // copy is the only writer left, and Copy ends when the thread closes it.
  std::thread inner([&b, ctx, &st, innerW = innerW] {
    bringUp(b, ctx, *innerW, st, readProject(st), UpMode::kPlain, {});
    innerW->Close();
  });
  innerW.reset();
  LastBytes tail;
  TeeWriter tee({&w, &tail});
  (void)Copy(tee, *innerR);
  // A reader that gave up still lets the bring-up run to its end.
  innerR->Close();
  inner.join();
  // Any "[error]" line from the bring-up skips the install watch.
  if (Contains(tail.String(), "[error]")) return;
  watchHealthy(b, ctx, w, st, {}, kInstallWindow, "install");
}

}  // namespace

// An unreachable podman returns false, which makes Update treat the stack as running.
bool notRunning(const Backend& b, const ContextPtr& ctx, const stack::Stack& st,
                const std::vector<std::string>& services) {
  auto listed = listStackContainers(b, ctx, st.name);
  if (!listed) return false;
  for (const auto& c : filterByServices(*listed, services)) {
    if (c.state == "running") return false;
  }
  return true;
}

bool verifyRecreated(const Backend& b, const ContextPtr& ctx, Writer& w, const stack::Stack& st,
                     const std::vector<std::string>& services, Clock::SysTime since,
                     const std::string& verb, const std::string& before) {
  auto listed = listStackContainers(b, ctx, st.name);
  if (!listed) {
    (void)w.Write(fmt::format("\n[error] cannot confirm the update: {}\n", listed.error()));
    return false;
  }
  std::vector<std::string> check = services;
  // With no services given, the list is built from the services that have containers, each once
  // and in listing order. A service with no container cannot be flagged in that case.
  if (check.empty()) {
    for (const auto& c : *listed) {
      auto s = serviceOf(c);
      if (!s.empty() && !contains(check, s)) check.push_back(s);
    }
  }
  bool ok = true;
  for (const auto& svc : check) {
    bool has = false;
    for (const auto& c : *listed) {
      if (serviceOf(c) != svc) continue;
      has = true;
      // A container counts as old only when created more than a second before since. With since at
      // 10:00:05.4, a container created at 10:00:04.6 passes and one created at 10:00:04.3 fails.
      if (c.created < since - std::chrono::seconds(1)) {
        (void)w.Write(
            fmt::format("\n[error] {} was not {}: it still runs the container from {}, {}\n", svc,
                        verb, shortLocalTime(c.created), before));
        ok = false;
      }
    }
    if (!has) {
      (void)w.Write(fmt::format("\n[error] {} has no container afterwards\n", svc));
      ok = false;
    }
  }
  return ok;
}

Result<engine::Stream> Backend::Up(const ContextPtr& ctx, const stack::Stack& st) {
  // st is captured by value, so the operation thread keeps its own copy after Up returns.
  return startChange(ctx, [this, st](const ContextPtr& c, Writer& w) {
    bringUp(*this, c, w, st, readProject(st), UpMode::kPlain, {});
  });
}

Result<engine::Stream> Backend::UpWatched(const ContextPtr& ctx, const stack::Stack& st) {
  return startChange(ctx,
                    [this, st](const ContextPtr& c, Writer& w) { upWatchedWork(*this, c, w, st); });
}

Result<engine::Stream> Backend::Down(const ContextPtr& ctx, const stack::Stack& st) {
  return startChange(ctx, [this, st](const ContextPtr& c, Writer& w) { downWork(*this, c, w, st); });
}

Result<engine::Stream> Backend::Restart(const ContextPtr& ctx, const stack::Stack& st) {
  return startChange(ctx,
                    [this, st](const ContextPtr& c, Writer& w) { restartWork(*this, c, w, st); });
}

Result<engine::Stream> Backend::Update(const ContextPtr& ctx, const stack::Stack& st,
                                       const std::vector<std::string>& services) {
  // The plan, including the stopped check, is worked out on the caller's thread before the stream
  // starts, and is then copied into the operation.
  UpdatePlan plan;
  plan.project = readProject(st);
  plan.services = services;
  if (!services.empty()) plan.targets = compose::WithDependents(plan.project.Services, services);
  // Both the saved stopped state and no running target are needed. With empty targets, notRunning
  // looks at every container of the stack.
  plan.keepStopped = st.LeftStopped() && notRunning(*this, ctx, st, plan.targets);
  return startChange(
      ctx, [this, st, plan](const ContextPtr& c, Writer& w) { updateWork(*this, c, w, st, plan); });
}

Result<engine::Stream> Backend::Recreate(const ContextPtr& ctx, const stack::Stack& st,
                                         const std::vector<std::string>& services) {
  auto project = readProject(st);
  auto targets = compose::WithDependents(project.Services, services);
  // Recreating nothing must not read as "every service" further down.
  if (services.empty() || targets.empty()) {
    // An empty operation still starts, so the caller gets a stream that simply ends.
    return startChange(ctx, [](const ContextPtr&, Writer&) {});
  }
  return startChange(
      ctx, [this, st, project = std::move(project), targets](const ContextPtr& c, Writer& w) {
        recreateWork(*this, c, w, st, project, targets);
      });
}

}  // namespace quorl::podman
