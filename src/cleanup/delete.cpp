/*
 * Works out what deleting a stack would remove and keep, and carries that removal out through the
 * stack store and an engine backend. RemoveStack first stops the stack through stopAndVerify and
 * refuses when containers may still run. With data, it rebuilds the plan through PlanDelete,
 * removes the planned app-data folders, and unlinks secrets files of locations whose stack folder
 * is gone. It then deletes the stack from the store and finishes with DropPrivateNetwork and the
 * fleetForget callback. The recorded desired state goes to "deleting" for a loaded stack and back
 * to "stopped" on each later refusal. All dependencies come from deps_, which is const after
 * construction.
 */
#include "cleanup/delete.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "install/private_network.h"
#include "install/secrets_file.h"
#include "storage/locations.h"

namespace quorl::cleanup {

namespace fs = std::filesystem;

namespace {

// Appended to every 409 message after its reason.
constexpr char kCheckAgain[] = ". Check Output/Logs, stop them, then delete again.";
// The engine whose containers are found by their project label alone, so a
// stack whose files do not load can still be stopped.
constexpr char kLabelEngine[] = "podman";

// Reads an operation stream to its end and drops what it says.
void discard(const engine::Stream& stream) {
  // Down's output is drained before the status is asked, so verification follows the end of that
  // stream; a read error ends the loop just like end of data.
  std::array<char, 4096> buf{};
  while (true) {
    auto n = stream->Read(buf);
    if (!n || *n == 0) break;
  }
  stream->Close();
}

// lstat does not follow links, so a dangling link at the path still counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

nlohmann::ordered_json ToJson(const DataDir& d) {
  nlohmann::ordered_json e{{"path", d.path}, {"bytes", d.bytes}};
  if (d.more) e["more"] = true;
  return e;
}

// Absent containers become null rather than an empty list, so a reader can tell an unread status
// from a stack with none. Members keep the order containers, stackDir, appData, keeps.
nlohmann::ordered_json ToJson(const DeletePlan& plan) {
  nlohmann::ordered_json j;
  j["containers"] =
      plan.containers ? nlohmann::ordered_json(*plan.containers) : nlohmann::ordered_json(nullptr);
  j["stackDir"] = plan.stackDir;
  j["appData"] = nlohmann::ordered_json::array();
  for (const DataDir& d : plan.appData) j["appData"].push_back(ToJson(d));
  j["keeps"] = nlohmann::ordered_json::array();
  for (const KeptPath& k : plan.keeps) j["keeps"].push_back({{"path", k.path}, {"why", k.why}});
  return j;
}

// A missing appDataLocations callback means no offered locations; the storage base and data root
// are still passed on.
std::vector<std::string> Deleter::DataLocations() const {
  std::vector<std::string> locations =
      deps_.appDataLocations ? deps_.appDataLocations() : std::vector<std::string>{};
  const std::string root = deps_.dataRoot;
  return cleanup::DataLocations(locations, deps_.storageBase, root, [&root](std::string_view p) {
    return storage::UnsafeDataLocation(p, root);
  });
}

std::vector<std::string> Deleter::OtherStacksBinds(const std::string& name) const {
  return cleanup::OtherStacksBinds(*deps_.store, name, deps_.director);
}

// containers is filled only when a backend exists and its Status succeeds. A status with no
// container list gives an empty list, not an absent one.
DeletePlan Deleter::PlanDelete(const ContextPtr& ctx, const stack::Stack& st) {
  DeletePlan plan;
  plan.stackDir = JoinPath(deps_.store->StacksDir(), st.name);
  if (engine::BackendPtr b = deps_.backend(st.EngineName())) {
    if (auto status = b->Status(ctx, st)) {
      plan.containers.emplace();
      for (const auto& c : status->containers.value_or(std::vector<engine::ContainerStatus>{})) {
        plan.containers->push_back(c.name);
      }
    }
  }
  const std::vector<compose::Mount> mounts = StackMounts(st, deps_.director);
  // Another stack's bind is compared after following links on both sides: a
  // bind that reaches a folder through a link still shares it.
  std::vector<std::string> others;
  for (const std::string& o : OtherStacksBinds(st.name)) others.push_back(Resolved(o));
  auto sharedWithOther = [&others](const std::string& path) {
    const std::string p = Resolved(path);
    return std::any_of(others.begin(), others.end(),
                       [&p](const std::string& o) { return Within(o, p) || Within(p, o); });
  };

  std::vector<std::string> taken;
  // The stack's own folders that another stack reaches into: what the stack
  // binds there is shared too.
  std::vector<std::string> shared;
  // A location adds <location>/<name> to appData only when all of these hold: it is a real
  // directory, some mount binds into it, and no other stack's bind lies inside or above it. A
  // folder reached from two locations is sized once.
  for (const std::string& location : DataLocations()) {
    std::string folder = JoinPath(location, st.name);
    if (std::find(taken.begin(), taken.end(), folder) != taken.end()) continue;
    if (!IsRealDir(folder) || !BindsInside(mounts, folder)) continue;
    if (sharedWithOther(folder)) {
      shared.push_back(std::move(folder));
      continue;
    }
    // Sizing stops at sizeLimit on the deps' clock; a cut-short size still enters the plan, with
    // more set.
    FolderSize size = DirSize(folder, deps_.sizeLimit, *deps_.clock);
    plan.appData.push_back(DataDir{folder, size.bytes, size.more});
    taken.push_back(std::move(folder));
  }

  std::set<std::string> seen;
  // Each source is judged once. Sources inside a taken folder go with that folder and are not
  // listed. A non-absolute source that is not a named volume is skipped.
  for (const compose::Mount& m : mounts) {
    if (!seen.insert(m.Source).second) continue;
    if (m.Kind == "volume") {
      plan.keeps.push_back({m.Source, "named volume -- remove it on the Volumes page"});
      continue;
    }
    if (!m.Source.starts_with("/")) continue;
    if (std::any_of(taken.begin(), taken.end(),
                    [&m](const std::string& f) { return Within(m.Source, f); })) {
      continue;
    }
    // A bind counts as shared when it overlaps another stack's bind after links are followed, or
    // lies in one of this stack's folders that another stack reaches into. For example, when wiki
    // binds <apps>/web/shared, web's <apps>/web/config is kept for that reason.
    if (sharedWithOther(m.Source) ||
        std::any_of(shared.begin(), shared.end(),
                    [&m](const std::string& f) { return Within(m.Source, f); })) {
      plan.keeps.push_back({m.Source, "also used by another stack"});
    } else {
      plan.keeps.push_back({m.Source, "not this stack's own folder"});
    }
  }
  // Byte order puts "/etc/localtime" before "dbdata", since '/' sorts below letters.
  std::sort(plan.keeps.begin(), plan.keeps.end(),
            [](const KeptPath& a, const KeptPath& b) { return a.path < b.path; });
  return plan;
}

// A failure to record the state is only logged; the caller's outcome does not change.
void Deleter::setStopped(const std::string& name) {
  if (auto s = deps_.store->SetDesiredState(name, "stopped"); !s) {
    Logf("delete {}: record stopped: {}", name, s.error());
  }
}

// Two separate limits run on base: stopLimit for Down and verifyLimit for Status, so a slow stop
// cannot use up the verification's time.
RemoveOutcome Deleter::stopAndVerify(engine::Backend& backend, const stack::Stack& st,
                                     const ContextPtr& base, bool loaded) {
  ContextPtr stopCtx = Context::WithTimeout(base, deps_.stopLimit, *deps_.clock);
  // A stop that does not start is not reported: the verification decides.
  if (auto down = backend.Down(stopCtx, st)) discard(*down);
  ContextPtr verifyCtx = Context::WithTimeout(base, deps_.verifyLimit, *deps_.clock);
  auto status = backend.Status(verifyCtx, st);
  std::string reason;
  // The first of these that applies wins: a Status error, then an expired verify context even when
  // Status returned, then an engine that answers "unknown".
  if (!status) {
    reason = status.error().message();
  } else if (auto err = verifyCtx->Err()) {
    reason = err->message();
  } else if (status->state == "unknown") {
    reason = "engine status is unknown";
  }
  if (!reason.empty()) {
    // Only a loaded stack has its desired state put back; for an unloaded one the store is left as
    // it is.
    if (loaded) setStopped(st.name);
    return {409, "not deleted: could not verify that containers are stopped (" + reason + ")" +
                     kCheckAgain};
  }
  // For an unloaded stack, every listed container counts as up whatever its state. For a loaded
  // one, containers that are "running", "starting" and "stopped" report the first two, as "name
  // (state)" joined by ", ".
  std::vector<std::string> up;
  for (const auto& c : status->containers.value_or(std::vector<engine::ContainerStatus>{})) {
    // Without its files the stack has no stopped containers to keep: the
    // stop removed them by their label, and any left is still there.
    if (loaded && (c.state == "stopped" || c.state.empty())) continue;
    up.push_back(fmt::format("{} ({})", c.name, c.state));
  }
  if (!up.empty()) {
    if (loaded) setStopped(st.name);
    return {409, "not deleted: containers are still up after the stop attempt -- " +
                     Join(up, ", ") + kCheckAgain};
  }
  return {};
}

// The order keeps every refusal harmless: stop and verify before anything is removed, data before
// the directory, and network and cached result only after the store has deleted the stack.
RemoveOutcome Deleter::RemoveStack(const std::string& name, bool withData, const ContextPtr& base) {
  auto loaded = deps_.store->Get(name);
  engine::BackendPtr backend;
  if (!loaded) {
    // Files that do not load tell no engine and no services; the containers
    // are still found by their project label and must go first.
    if (engine::BackendPtr labelled = deps_.backend(kLabelEngine)) {
      // The bare stack carries only name, directory and display name, which is what the
      // label-based stop gets to work with.
      stack::Stack bare;
      bare.name = name;
      bare.dir = deps_.store->StackDir(name);
      bare.display_name = name;
      // With no podman backend there is no stop at all and the directory is deleted at once. For
      // an unloaded stack withData is ignored and backend stays null, so no network is dropped.
      if (RemoveOutcome out = stopAndVerify(*labelled, bare, base, false); out.code != 0) {
        return out;
      }
    }
  } else {
    // Marks the stack "deleting" before anything is stopped. Refusals below set it back to
    // "stopped"; a failing store delete leaves it as "deleting".
    if (auto s = deps_.store->SetDesiredState(name, "deleting"); !s) {
      Logf("delete {}: record deleting: {}", name, s.error());
    }
    backend = deps_.backend(loaded->EngineName());
    // Without a backend nothing is stopped or verified, and the delete goes on.
    if (!backend) {
      Logf(
          "delete {}: its engine {} has no backend here, so nothing of it can run; deleting "
          "without a stop",
          name, loaded->EngineName().empty() ? "(none recorded)" : loaded->EngineName());
    } else if (RemoveOutcome out = stopAndVerify(*backend, *loaded, base, true); out.code != 0) {
      return out;
    }
    if (withData) {
      // The plan is rebuilt here, on the tree as it stands after the stop and under a fresh
      // stopLimit, rather than reusing a plan shown earlier.
      ContextPtr planCtx = Context::WithTimeout(base, deps_.stopLimit, *deps_.clock);
      DeletePlan plan = PlanDelete(planCtx, *loaded);
      for (const DataDir& d : plan.appData) {
        std::error_code ec;
        // A failure stops at this folder. Folders removed before it stay removed, and the stack
        // stays listed and is put back to stopped.
        fs::remove_all(d.path, ec);
        if (ec) {
          setStopped(name);
          return {500, "not deleted: could not remove its app data " + d.path + ": " +
                           ec.message() +
                           " -- the stack is stopped and still listed; fix that and delete again"};
        }
        Logf("delete {}: removed app data {}", name, d.path);
      }
      // A secrets file is removed only where <location>/<name> no longer exists, so a folder kept
      // because it is shared keeps its secrets. The unlink result is not checked.
      if (deps_.appDataLocations) {
        for (const std::string& location : deps_.appDataLocations()) {
          std::string folder = JoinPath(location, name);
          if (!exists(folder)) ::unlink(install::SecretsPath(deps_.dataRoot, folder).c_str());
        }
      }
    }
  }
  // NotFound maps to 404; any other store failure is a 500 and leaves the desired state at
  // "deleting".
  if (auto s = deps_.store->Delete(name); !s) {
    if (s.error().Is(ErrorKind::kNotFound)) return {404, "Stack not found"};
    return {500, s.error().message()};
  }
  Logf("delete {}", name);
  // backend is set only for a loaded stack whose engine has one here, so every other delete skips
  // the network step.
  if (backend) DropPrivateNetwork(*backend, name);
  if (deps_.fleetForget) deps_.fleetForget(name);
  return {};
}

// Runs on its own 30-second context from Background, not on the caller's base. A name is removed
// only when no remaining stack claims it through either naming function and the engine lists it. A
// failing Networks call returns quietly, and a failing List marks nothing as in use.
void Deleter::DropPrivateNetwork(engine::Backend& backend, const std::string& name) {
  ContextPtr ctx =
      Context::WithTimeout(Context::Background(), std::chrono::seconds(30), *deps_.clock);
  auto nets = backend.Networks(ctx);
  if (!nets) return;
  std::set<std::string> inUse;
  if (auto listed = deps_.store->List()) {
    for (const stack::Stack& other : *listed) {
      if (other.name == name) continue;
      inUse.insert(install::PrivateNetworkName(other.name));
      inUse.insert(install::StackPrivateNetwork(deps_.store, other.name));
    }
  }
  for (const std::string& net : install::PrivateNetworkNames(name)) {
    if (inUse.contains(net)) continue;
    if (std::none_of(nets->begin(), nets->end(),
                     [&net](const engine::Network& n) { return n.name == net; })) {
      continue;
    }
    // Removal is never forced, so a network the engine still holds can answer kInUse, which is
    // logged as kept.
    if (auto s = backend.RemoveNetwork(ctx, net, false); s) {
      Logf("delete {}: removed its private network {}", name, net);
    } else if (s.error().Is(ErrorKind::kInUse)) {
      Logf("delete {}: kept its private network {}, still in use", name, net);
    } else {
      Logf("delete {}: could not remove its private network {}: {}", name, net, s.error());
    }
  }
}

}  // namespace quorl::cleanup
