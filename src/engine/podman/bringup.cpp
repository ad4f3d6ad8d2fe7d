/*
 * Brings a compose stack up on podman and explains failures in the operation stream. Before
 * compose runs, bringUp removes storage-only leftovers of the stack and releases address leases
 * held by gone or retrying containers. It then pulls missing images and rejects images built for
 * another platform. After `up -d`, it checks that a container exists for each wanted service,
 * applies network settings and runs `podman start`. In recreate mode, a refused or partial
 * recreate leads to force-removing the old containers and one more compose run. If that run fails
 * too, the removed services are started again in keep mode.
 */
#include "engine/podman/bringup.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/text.h"
#include "compose/project.h"
#include "engine/platform.h"
#include "engine/podman/backend.h"
#include "engine/podman/compose_run.h"
#include "engine/podman/image_steps.h"
#include "engine/podman/labels.h"
#include "engine/podman/network_settings.h"
#include "engine/podman/output.h"
#include "stack/stack.h"

namespace quorl::podman {
namespace {

using nlohmann::json;

// The minimum lease age passed to ReleaseOrphans when releasing addresses of containers that no
// longer exist.
constexpr std::chrono::seconds kLeaseMinAge{120};
// The pause before the single retry of `podman start` after a duplicate-allocation error.
constexpr std::chrono::milliseconds kDuplicateRetryWait{500};

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Whether a storage container of the podman listing belongs to the stack.
bool ownStorage(const json& rec, const std::string& project,
                const std::vector<std::string>& services) {
  // The project label decides first. Otherwise a name of the form "<project>_<service>_<digits>"
  // matches, compared lowercase and without a leading "/". For example, for project "web",
  // "/Web_db_1" gives rest "db_1", number "1" and service "db", which matches a service named "DB"
  // or "db".
  if (auto l = rec.find("Labels"); l != rec.end() && l->is_object()) {
    auto p = l->find(kProjectLabel);
    if (p != l->end() && p->is_string() && p->get<std::string>() == project) return true;
  }
  auto names = rec.find("Names");
  if (names == rec.end() || !names->is_array()) return false;
  for (const auto& n : *names) {
    if (!n.is_string()) continue;
    std::string name = ToLower(TrimPrefix(n.get<std::string>(), "/"));
    if (!HasPrefix(name, project + "_")) continue;
    std::string rest = name.substr(project.size() + 1);
    // rfind splits at the last underscore, so a service name with underscores survives: "my_svc_2"
    // gives "my_svc".
    auto us = rest.rfind('_');
    // Skips names that have no underscore after the project, or nothing after that underscore.
    if (us == std::string::npos || us + 1 == rest.size()) continue;
    std::string num = rest.substr(us + 1);
    if (!std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::string svc = rest.substr(0, us);
    for (const auto& s : services) {
      if (ToLower(s) == svc) return true;
    }
  }
  return false;
}

// Recreate forces new containers, keep forbids them, and any other mode lets compose decide, so it
// adds no flag.
std::string composeArgsText(UpMode mode) {
  switch (mode) {
    case UpMode::kRecreate:
      return "--force-recreate";
    case UpMode::kKeep:
      return "--no-recreate";
    default:
      return "";
  }
}

}  // namespace

// The compose file is read with the stack's variables as its environment.
compose::Project readProject(const stack::Stack& st) {
  auto envMap = st.EnvMap();
  return compose::ReadProject(st.compose, compose::Env(envMap.begin(), envMap.end()));
}

// With no services named, every service of the project is wanted. A wanted service is missing when
// no given container's service equals it, so wanted duplicates show up twice.
std::vector<std::string> missingServices(const compose::Project& project,
                                         const std::vector<std::string>& services,
                                         const std::vector<LibpodContainer>& containers) {
  std::vector<std::string> wanted = services.empty() ? project.ServiceNames() : services;
  std::set<std::string> have;
  for (const auto& c : containers) have.insert(serviceOf(c));
  std::vector<std::string> out;
  for (const auto& s : wanted) {
    if (!have.contains(s)) out.push_back(s);
  }
  return out;
}

// Returns true only when it has written the explanation, so callers stop there. The bridge from
// the error is matched against each network's bridge, or the host's config for that network when
// the engine reports none. If the listing fails or nothing matches, the message names just the
// bridge.
bool explainNoDHCP(const Backend& b, const ContextPtr& ctx, Writer& w, std::string_view output) {
  static const RE2 re(R"(no DHCP response on (\S+))");
  std::string bridge;
  if (!RE2::PartialMatch(output, re, &bridge) || bridge.empty()) return false;
  std::string place = "on " + bridge;
  // Networks is not a const method, hence the cast on the const backend.
  if (auto nets = const_cast<Backend&>(b).Networks(ctx)) {
    for (const auto& n : *nets) {
      std::string nb = n.bridge;
      if (nb.empty()) {
        if (auto conf = b.net().Get(n.name)) nb = conf->bridge;
      }
      if (nb == bridge) {
        place = "on network " + n.name + " (bridge " + bridge + ")";
        break;
      }
    }
  }
  (void)w.Write(fmt::format(
      "\n[error] no DHCP server answered {}, so the service got no address and did not start. "
      "That network does not reach this host: its VLAN is not carried on this host's switch "
      "port, or nothing serves DHCP on it. Put the service on another network in the Services "
      "tab.\n",
      place));
  return true;
}

// Lists every container, including those podman only holds in storage, and removes the stack's
// storage-state ones with `rm --storage --force`. A failed or unreadable listing ends the step
// silently. A failed removal is reported, and the next container is still tried.
void removeOrphanStorage(const Backend& b, const ContextPtr& ctx, Writer& w, const stack::Stack& st,
                         const compose::Project& project) {
  auto out = b.runner().Output(ctx, "podman", {"ps", "-a", "--external", "--format", "json"});
  if (!out.ok()) return;
  json list;
  try {
    list = json::parse(out.data);
  } catch (const json::exception&) {
    return;
  }
  if (!list.is_array()) return;
  std::string label = projectOf(st.name);
  auto services = project.ServiceNames();
  for (const auto& rec : list) {
    if (!rec.is_object()) continue;
    if (!EqualFold(rec.value("State", std::string()), "storage")) continue;
    if (!ownStorage(rec, label, services)) continue;
    std::string id = rec.value("Id", std::string());
    std::string name;
    if (auto n = rec.find("Names");
        n != rec.end() && n->is_array() && !n->empty() && (*n)[0].is_string()) {
      name = (*n)[0].get<std::string>();
    }
    // Without an id there is nothing to remove.
    if (id.empty()) continue;
    (void)w.Write(fmt::format(
        "[quorl] removing orphaned storage container {} ({}) left by an earlier stack\n", name,
        id.substr(0, 12)));
    auto rm = b.runner().CombinedOutput(ctx, "podman", {"rm", "--storage", "--force", id});
    if (!rm.ok()) {
      (void)w.Write(fmt::format("[quorl] could not remove {}: {}: {}\n", name, rm.status.error(),
                                TrimSpace(rm.data)));
    }
  }
}

// Gathers the distinct engine network names of the shared and per-service attachments, in order,
// then runs three releases over them. First, fixed service addresses held by containers no longer
// live. Second, orphan leases older than kLeaseMinAge. Third, leases a failed start left reserved
// to the stack's non-running containers.
void releaseOrphanAddresses(const Backend& b, const ContextPtr& ctx, Writer& w,
                            const stack::Stack& st, const compose::Project& project) {
  // Leases are kept under the engine's names of the networks: compose's own
  // networks carry the project's name in front.
  const std::string projectName = projectOf(st.name);
  std::vector<std::string> networks;
  auto addNet = [&](const std::string& n) {
    if (n.empty()) return;
    auto name = project.EngineNetwork(n, projectName);
    if (!contains(networks, name)) networks.push_back(std::move(name));
  };
  if (project.Shared) {
    for (const auto& a : *project.Shared) addNet(a.Network);
  }
  const auto& perService = project.Attachments;
  for (const auto& [_, list] : perService) {
    for (const auto& a : list) addNet(a.Network);
  }
  // Without attachments there is nothing to release, and the container listing is skipped.
  if (networks.empty()) return;
  auto all = listAllContainers(b, ctx);
  // Without the listing, every holder would test as not live, so the step stops instead.
  if (!all) return;
  std::set<std::string> live;
  for (const auto& c : *all) live.insert(c.id);
  hostnet::IdTest isLive = [&live](const std::string& id) { return live.contains(id); };
  const hostnet::Host& net = b.net();
  for (const auto& [_, list] : perService) {
    for (const auto& a : list) {
      // Only attachments with a fixed address have one to take back.
      if (a.IP.empty()) continue;
      auto name = project.EngineNetwork(a.Network, projectName);
      if (net.ReleaseAddress(name, a.IP, isLive)) {
        (void)w.Write(fmt::format(
            "[quorl] released {} on {} for its own service: held by a removed container\n", a.IP,
            name));
      }
    }
  }
  // The stack's own containers are those of the listing above that carry
  // its project label, as podman's label filter would pick them.
  std::set<std::string> retrying;
  for (const auto& c : *all) {
    auto p = c.labels.find(kProjectLabel);
    if (p != c.labels.end() && p->second == projectName && c.state != "running") {
      retrying.insert(c.id);
    }
  }
  hostnet::IdTest isRetrying = [&retrying](const std::string& id) { return retrying.contains(id); };
  for (const auto& n : networks) {
    for (const auto& a : net.ReleaseOrphans(n, isLive, kLeaseMinAge)) {
      (void)w.Write(fmt::format(
          "[quorl] released {} on {}: held by a container that no longer exists\n", a, n));
    }
    for (const auto& a : net.ReleaseFailedAdds(n, isRetrying)) {
      (void)w.Write(fmt::format(
          "[quorl] released {} on {}: a failed start left it reserved to the container now "
          "retrying\n",
          a, n));
    }
  }
}

// Uses the listing the caller gives, or reads one. Once a listing is in hand, the command is
// `podman rm -f` over the matching containers' names. The return value is the distinct services
// that had a named container in the listing. It is built from the listing, whatever the removal's
// outcome.
std::vector<std::string> forceRemoveStackContainers(
    const Backend& b, const ContextPtr& ctx, Writer& w, const stack::Stack& st,
    const std::vector<std::string>& services, const Result<std::vector<LibpodContainer>>* given) {
  Result<std::vector<LibpodContainer>> read;
  if (!given) read = listStackContainers(b, ctx, st.name);
  const auto& listed = given ? *given : read;
  if (!listed) {
    (void)w.Write(fmt::format("[warn] cannot reach podman to list this stack's containers: {}\n",
                              listed.error()));
    return {};
  }
  auto mine = filterByServices(*listed, services);
  auto names = namesOf(mine);
  // No matching containers means no podman command is run.
  if (names.empty()) return {};
  std::vector<std::string> args = {"rm", "-f"};
  args.insert(args.end(), names.begin(), names.end());
  auto rm = b.runStreaming(ctx, w, st.dir, "podman", args);
  if (!rm) (void)w.Write(fmt::format("[warn] force-remove: {}\n", rm.error()));
  std::vector<std::string> removed;
  for (const auto& c : mine) {
    auto s = serviceOf(c);
    if (!s.empty() && !nameOf(c).empty() && !contains(removed, s)) removed.push_back(s);
  }
  return removed;
}

// A service is not recreated when one of its containers was created more than a second before
// since. For example, with since at 10:00:05, a container created at 10:00:04.5 counts as new, and
// one created at 10:00:03 does not.
std::vector<std::string> notRecreated(const std::vector<LibpodContainer>& listed,
                                      const std::vector<std::string>& services,
                                      Clock::SysTime since) {
  std::vector<std::string> out;
  for (const auto& c : filterByServices(listed, services)) {
    auto s = serviceOf(c);
    if (s.empty() || contains(out, s)) continue;
    if (c.created < since - std::chrono::seconds(1)) out.push_back(s);
  }
  return out;
}

// Each failure writes its own error line and returns; nothing is thrown to the caller.
void bringUp(const Backend& b, const ContextPtr& ctx, Writer& w, const stack::Stack& st,
             const compose::Project& project, UpMode mode,
             const std::vector<std::string>& services) {
  removeOrphanStorage(b, ctx, w, st, project);
  releaseOrphanAddresses(b, ctx, w, st, project);
  ImagePlatforms platforms;
  // When a pull fails, nothing has been touched yet. In recreate mode the stream says the old
  // containers still run.
  if (!pullMissing(b, ctx, w, st, project, services, &platforms)) {
    if (mode == UpMode::kRecreate) {
      (void)w.Write("[quorl] nothing was replaced: the stack keeps what it runs\n");
    }
    return;
  }
  // Reuses the platforms the pull step recorded.
  auto wrong = wrongPlatform(b, ctx, project, services, &platforms);
  if (!wrong.empty()) {
    (void)w.Write(fmt::format("\n{}\n[error] not started: pick a version built for {}\n",
                              Join(wrong, "\n"), engine::HostPlatform()));
    return;
  }
  std::vector<std::string> args;
  if (b.compose().inPodOption) args.push_back("--in-pod=false");
  for (const char* a : {"up", "-d"}) args.push_back(a);
  // A whole-stack up removes containers of services no longer in the file. A partial up passes
  // --no-deps and the names, so only those services are touched.
  if (services.empty()) args.push_back("--remove-orphans");
  if (auto flag = composeArgsText(mode); !flag.empty()) args.push_back(flag);
  if (!services.empty()) {
    args.push_back("--no-deps");
    args.insert(args.end(), services.begin(), services.end());
  }
  // Taken before compose runs, so notRecreated can tell new containers from old.
  auto start = b.clock().Now();
  // The stream's output is also kept in captured, so the DHCP, pull and duplicate-allocation texts
  // can be found in it later.
  LastBytes captured;
  TeeWriter tee({&w, &captured});
  auto composed = composeUp(b, ctx, tee, st, args);
  // A dependency failure ends the bring-up with no further lines here.
  if (!composed && isDependencyFailed(composed.error())) return;

  // Services whose containers the recreate retry removed: they are down now.
  std::vector<std::string> removed;
  if (mode == UpMode::kRecreate) {
    // One listing tells what was left in place and what to remove.
    auto listed = listStackContainers(b, ctx, st.name);
    std::vector<std::string> old;
    if (listed) old = notRecreated(*listed, services, start);
    if (!composed || !old.empty()) {
      std::string reason =
          !composed ? composed.error().message() : "left " + Join(old, ", ") + " in place";
      (void)w.Write(fmt::format(
          "\n[warn] recreate refused ({}); force-removing the containers being replaced and "
          "retrying\n",
          reason));
      // If compose failed, the requested services are removed. Otherwise only those left in place
      // are. The listing just read is passed on, so it is not read twice.
      removed = forceRemoveStackContainers(b, ctx, w, st, !composed ? services : old, &listed);
      // Removing the old containers can leave their address leases orphaned, so they are released
      // before compose runs again.
      releaseOrphanAddresses(b, ctx, w, st, project);
      composed = composeUp(b, ctx, tee, st, args);
      if (!composed && isDependencyFailed(composed.error())) return;
    }
  }
  // A DHCP failure outranks every other error, since its explanation names the cause.
  if (explainNoDHCP(b, ctx, w, captured.String())) return;
  if (mode == UpMode::kRecreate && !composed) {
    auto why = commandError(captured.String(), &composed.error());
    // Nothing was removed, so the previous containers are still in place.
    if (removed.empty()) {
      (void)w.Write(fmt::format(
          "\n[error] recreate failed, the stack still runs its previous image: {}\n", why));
      return;
    }
    // The forced removal took the old containers away: say so, and bring back
    // what is missing rather than leave the services down.
    (void)w.Write(
        fmt::format("\n[error] recreate failed: {}. {} {} down: the forced removal took the old "
                    "container{} away; starting {} again\n",
                    why, Join(removed, ", "), removed.size() == 1 ? "is" : "are",
                    removed.size() == 1 ? "" : "s", removed.size() == 1 ? "it" : "them"));
    // Runs in keep mode for the removed services only. Keep mode never enters the recreate branch,
    // so this recursion goes at most one level deep.
    bringUp(b, ctx, w, st, project, UpMode::kKeep, removed);
    return;
  }
  auto listed = listStackContainers(b, ctx, st.name);
  if (!listed) {
    (void)w.Write(fmt::format("\n[error] cannot reach podman to list this stack's containers: {}\n",
                              listed.error()));
    return;
  }
  auto mine = filterByServices(*listed, services);
  auto names = namesOf(mine);
  // With no containers at all, a pull error in the captured output is the likelier cause and is
  // shown in preference.
  if (names.empty()) {
    auto pe = pullError(captured.String());
    (void)w.Write(pe.empty() ? std::string("\n[error] compose created no containers to start\n")
                             : fmt::format("\n[error] {}\n", pe));
    return;
  }
  auto missing = missingServices(project, services, mine);
  if (!missing.empty()) {
    auto pe = pullError(captured.String());
    (void)w.Write(pe.empty()
                      ? fmt::format("\n[error] compose did not create container(s) for: {}\n",
                                    Join(missing, ", "))
                      : fmt::format("\n[error] {}\n", pe));
    return;
  }
  // Network settings are applied to the created containers before they are started.
  applyNetworkSettings(b, ctx, w, st, project, mine);
  // Cleared so that only the start command's output is matched below.
  captured.reset();
  std::vector<std::string> startArgs = {"start"};
  startArgs.insert(startArgs.end(), names.begin(), names.end());
  auto started = b.runStreaming(ctx, tee, st.dir, "podman", startArgs);
  // After the pause and a fresh release of orphan leases, the start is tried exactly once more.
  if (!started && Contains(captured.String(), "duplicate allocation is not allowed")) {
    SleepFor(b.clock(), ctx.get(), kDuplicateRetryWait);
    releaseOrphanAddresses(b, ctx, w, st, project);
    captured.reset();
    started = b.runStreaming(ctx, tee, st.dir, "podman", startArgs);
  }
  // On a final failure, a DHCP cause is explained if present. Otherwise the error is written,
  // followed by each container's last 15 log lines.
  if (!started) {
    if (explainNoDHCP(b, ctx, w, captured.String())) return;
    (void)w.Write(
        fmt::format("\n[error] start: {}\n", commandError(captured.String(), &started.error())));
    b.lastLogs(ctx, w, st.dir, names);
  }
}

}  // namespace quorl::podman
