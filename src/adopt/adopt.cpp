/*
 * Lists what each adopting engine runs outside any stack, with a proposal from AdoptSpec for each
 * entry, and turns one entry into a stack. QuorlOwns builds the owner test that every listing
 * receives, from the jails that recorded stacks create and the stack names in the store, so
 * entries that already belong to a stack never appear. Adopt checks the request, finds the entry,
 * gets its proposal, settles the stack name, and saves the stack and its state. Only after that
 * does it remove the old container when replacing, and restart it when it was running.
 * Capabilities are found by dynamic_cast on the backend.
 */
#include "adopt/adopt.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "adopt/spec.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "compose/services.h"
#include "stack/names.h"

namespace quorl::adopt {

using nlohmann::ordered_json;

namespace {

// One context with this timeout covers the whole loop over engines in List and Names, so 20
// seconds bounds all engines together, not each one.
constexpr auto kListLimit = std::chrono::seconds(20);
// Bounds the listing, the proposal and the web hint of one Adopt; the removal of the old container
// runs under its own limit.
constexpr auto kAdoptLimit = std::chrono::seconds(60);
// Applied to a context made from Context::Background, so cancelling the request does not cut a
// removal short.
constexpr auto kRemoveLimit = std::chrono::seconds(120);

// Null for a backend that does not implement Adopter; callers skip that engine or refuse with 400.
engine::Adopter* adopterOf(const engine::BackendPtr& b) {
  return dynamic_cast<engine::Adopter*>(b.get());
}

// Key order follows insertion because the JSON is ordered: "id" always comes first and "engine"
// last. Optional fields appear only when non-empty.
ordered_json candidate(const engine::Unmanaged& u, const std::string& engineName) {
  ordered_json j;
  j["id"] = u.id;
  j["name"] = u.name;
  j["image"] = u.image;
  j["state"] = u.state;
  if (!u.project.empty()) j["project"] = u.project;
  if (!u.composeFiles.empty()) j["composeFiles"] = u.composeFiles;
  if (!u.workDir.empty()) j["workDir"] = u.workDir;
  if (!u.services.empty()) j["services"] = u.services;
  if (!u.unit.empty()) j["unit"] = u.unit;
  j["engine"] = engineName;
  return j;
}

// Empty proposal strings are left out, so a proposal without compose text has no "compose" key.
// templateConf is sent under the key "template".
void addSpec(ordered_json& j, const engine::AdoptSpec& s) {
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("service", s.service);
  text("compose", s.compose);
  text("env", s.env);
  text("director", s.director);
  text("makejail", s.makejail);
  text("template", s.templateConf);
  if (!s.notes.empty()) j["notes"] = s.notes;
}

// The volumes of a plain container that the proposal's compose text does
// not mount: their data would stay behind when the container is replaced.
std::vector<engine::MountedVolume> leftBehind(const engine::Unmanaged& entry,
                                              const engine::AdoptSpec& spec) {
  // The compose text is parsed with the proposal's env, so variable references resolve. Volumes
  // with an empty Name are not collected.
  std::set<std::string> mounted;
  for (const auto& s : compose::ParseServices(spec.compose, stack::ParseEnv(spec.env))) {
    for (const auto& v : s.Volumes) {
      if (!v.Name.empty()) mounted.insert(v.Name);
    }
  }
  std::vector<engine::MountedVolume> out;
  // Unnamed entry volumes are never reported. Example: the entry mounts data:/data and
  // 3f9a0c:/var/lib/mysql, and the compose mounts "data", so only 3f9a0c is returned.
  for (const auto& v : entry.volumes) {
    if (!v.name.empty() && !mounted.contains(v.name)) out.push_back(v);
  }
  return out;
}

Refusal refuse(int status, std::string text) { return Refusal{status, std::move(text)}; }

}  // namespace

// Empty for a backend that is not a JailOwner. A failing List returns nothing, and a stack whose
// Get fails is skipped, so errors shrink the result rather than fail.
std::vector<std::string> OwnedJails(stack::Manager& store, const engine::BackendPtr& backend,
                                    const std::string& engine) {
  std::vector<std::string> out;
  auto* owner = dynamic_cast<engine::JailOwner*>(backend.get());
  if (owner == nullptr) return out;
  auto list = store.List();
  if (!list) return out;
  for (const auto& st : *list) {
    if (st.EngineName() != engine) continue;
    auto full = store.Get(st.name);
    if (!full) continue;
    for (auto& j : owner->StackJails(*full)) out.push_back(std::move(j));
  }
  return out;
}

// The jail set is computed once, when the test is built, but the project check asks the store on
// every call. The lambda holds store by reference, so it must not outlive the store.
engine::ManagedTest QuorlOwns(stack::Manager& store, const engine::BackendPtr& backend,
                              const std::string& engine) {
  auto jails = OwnedJails(store, backend, engine);
  std::set<std::string> owned(jails.begin(), jails.end());
  return [&store, owned = std::move(owned)](const std::string& name, const std::string& project) {
    if (owned.contains(name)) return true;
    return !project.empty() && store.Get(project).has_value();
  };
}

ordered_json List(Host& host, const ContextPtr& ctx) {
  auto limited = Context::WithTimeout(ctx, kListLimit);
  ordered_json out = ordered_json::array();
  for (const auto& [name, backend] : host.engines()) {
    auto* adopter = adopterOf(backend);
    if (adopter == nullptr) continue;
    auto entries = adopter->UnmanagedContainers(limited, QuorlOwns(host.store(), backend, name));
    if (!entries) {
      Logf("adopt: {}: {}", name, entries.error().message());
      continue;
    }
    for (const auto& u : *entries) {
      ordered_json j = candidate(u, name);
      // A failed proposal keeps the entry in the list, with its message under "error" and no
      // proposal fields.
      if (auto spec = AdoptSpec(limited, host.runner(), u)) {
        addSpec(j, *spec);
      } else {
        j["error"] = spec.error().message();
      }
      out.push_back(std::move(j));
    }
  }
  limited->Cancel();
  return out;
}

// A backend that is an AdoptableNamer is asked directly, even when it also adopts. Otherwise, the
// name of every listed entry whose AdoptSpec succeeds is kept, which builds each proposal only to
// discard it.
std::vector<std::string> Names(Host& host, const ContextPtr& ctx) {
  auto limited = Context::WithTimeout(ctx, kListLimit);
  std::vector<std::string> out;
  for (const auto& [name, backend] : host.engines()) {
    auto owns = QuorlOwns(host.store(), backend, name);
    if (auto* namer = dynamic_cast<engine::AdoptableNamer*>(backend.get())) {
      auto names = namer->AdoptableNames(limited, owns);
      if (!names) {
        Logf("adoptable: {}: {}", name, names.error().message());
        continue;
      }
      out.insert(out.end(), names->begin(), names->end());
      // A namer never falls through to the adopter path, not even after its call fails.
      continue;
    }
    auto* adopter = adopterOf(backend);
    if (adopter == nullptr) continue;
    auto entries = adopter->UnmanagedContainers(limited, owns);
    if (!entries) {
      Logf("adoptable: {}: {}", name, entries.error().message());
      continue;
    }
    for (const auto& u : *entries) {
      if (AdoptSpec(limited, host.runner(), u)) out.push_back(u.name);
    }
  }
  limited->Cancel();
  return out;
}

ordered_json AnswerJSON(const Answer& a) {
  ordered_json j;
  j["id"] = a.id;
  // An empty notes list is sent as null, not as [].
  j["notes"] = a.notes.empty() ? ordered_json(nullptr) : ordered_json(a.notes);
  j["replaced"] = a.replaced;
  j["service"] = a.service;
  j["started"] = a.started;
  return j;
}

std::expected<Answer, Refusal> Adopt(Host& host, const ContextPtr& ctx, const Request& req) {
  // The checks run in this order, so a request that is wrong in several ways gets the first
  // refusal that applies.
  if (req.container.empty()) return std::unexpected(refuse(400, "container required"));
  std::string engineName = req.engine.empty() ? host.defaultEngine() : req.engine;
  engine::BackendPtr backend = host.backend(engineName);
  if (!backend) return std::unexpected(refuse(400, "engine not available: " + engineName));
  auto* adopter = adopterOf(backend);
  if (adopter == nullptr) {
    return std::unexpected(refuse(400, "engine " + engineName + " can't adopt containers"));
  }

  auto limited = Context::WithTimeout(ctx, kAdoptLimit);
  stack::Manager& store = host.store();
  // The owner test hides entries already owned by a stack; adopting one of them again gets the 404
  // below.
  auto entries = adopter->UnmanagedContainers(limited, QuorlOwns(store, backend, engineName));
  if (!entries) return std::unexpected(refuse(502, entries.error().message()));
  // Matches by name or id; the first entry in listing order wins when one entry's name equals
  // another's id.
  auto it = std::find_if(entries->begin(), entries->end(), [&](const engine::Unmanaged& u) {
    return u.name == req.container || u.id == req.container;
  });
  if (it == entries->end()) {
    return std::unexpected(refuse(404, "no unmanaged container " + req.container));
  }
  const engine::Unmanaged entry = *it;
  auto proposal = AdoptSpec(limited, host.runner(), entry);
  // A missing proposal is a 409, checked before any replace check.
  if (!proposal) return std::unexpected(refuse(409, proposal.error().message()));
  engine::AdoptSpec spec = std::move(*proposal);

  // A name of only whitespace falls back to the entry's name, for example "  " becomes "web".
  std::string wanted(TrimSpace(req.name));
  if (wanted.empty()) wanted = entry.name;
  bool project = !entry.composeFiles.empty();
  if (project && req.replace) {
    return std::unexpected(
        refuse(400, "a compose project is imported as it runs; there is nothing to replace"));
  }
  if (req.replace) {
    // Removing the container would strand the data of volumes the new stack
    // does not mount (typically the anonymous volumes an image declares).
    auto lost = leftBehind(entry, spec);
    if (!lost.empty()) {
      std::string list;
      for (const auto& v : lost) {
        if (!list.empty()) list += ", ";
        list += v.destination + " (volume " + v.name + ")";
      }
      return std::unexpected(refuse(
          409, "replacing " + entry.name +
                   " would leave behind the data of volumes the new stack "
                   "does not mount: " +
                   list +
                   "; adopt it without replacing and move that data into a named volume first"));
    }
  }

  // The reservation gives a unique name derived from the wanted name, for example "Web" gives
  // "web-2" when "web" exists. A compose project gives up its reservation and must keep its own
  // name exactly, or it is refused.
  stack::NameReservation reservation = store.AllocateName(wanted, spec.service);
  std::string name = reservation.name();
  if (project) {
    reservation.Release();
    name = entry.project;
    if (!stack::ValidName(name)) {
      return std::unexpected(
          refuse(409, "the project's name " + entry.project + " cannot be a stack name"));
    }
    if (store.Get(name)) {
      return std::unexpected(refuse(
          409, "a stack named " + entry.project + " already exists; the project keeps its name"));
    }
  }

  // The hint is appended to the compose text as the block HintBlock builds.
  if (auto hint = host.webHint(limited, backend, spec.service, spec.compose, spec.env)) {
    spec.compose += HintBlock(*hint);
  }
  std::string env = spec.env;
  // The project line comes before the proposal's env: "A=1\n" becomes
  // "DIRECTOR_PROJECT=jail1\nA=1\n".
  if (!spec.director.empty()) env = "DIRECTOR_PROJECT=" + name + "\n" + env;

  stack::Stack st;
  st.name = name;
  st.compose = spec.compose;
  st.env = env;
  st.director = spec.director;
  st.makejail = spec.makejail;
  // This is the first write. The project's name-taken refusal is repeated here for the case where
  // Save, rather than Get, finds the name taken.
  if (auto saved = store.Save(st); !saved) {
    if (project && stack::IsStackExists(saved.error())) {
      return std::unexpected(refuse(
          409, "a stack named " + entry.project + " already exists; the project keeps its name"));
    }
    return std::unexpected(refuse(500, saved.error().message()));
  }
  if (!spec.templateConf.empty()) {
    // Trailing newlines are reduced to exactly one: "x\n\n\n" is written as "x\n". A failure here
    // returns 500 with the stack already saved.
    std::string text = spec.templateConf;
    while (text.ends_with("\n")) text.pop_back();
    if (auto w = WriteFileAtomic(st.dir + "/template.conf", text + "\n", 0644); !w) {
      return std::unexpected(refuse(500, "template.conf: " + w.error().message()));
    }
  }

  stack::State state;
  state.schema_version = 1;
  state.origin.type = "adopted";
  state.origin.app_id = spec.service;
  // Only a running compose project is recorded as running, since it is imported as it runs;
  // everything else starts as stopped. A state that fails to save is only logged.
  state.desired_state = project && entry.state == "running" ? "running" : "stopped";
  state.engine = engineName;
  state.display_name = wanted;
  state.installed_at = state.updated_at = stack::FormatStamp(host.clock().Now());
  if (auto s = store.SaveState(name, state); !s) {
    Logf("adopt {}: persist state: {}", name, s.error().message());
  }
  host.copyAppIcon(st.dir, spec.service);
  Logf("adopt {} <- container {} ({})", name, entry.name, engineName);

  Answer answer{name, spec.notes, req.replace, spec.service, false};
  if (req.replace) {
    auto removeCtx = Context::WithTimeout(Context::Background(), kRemoveLimit);
    auto removed = adopter->RemoveContainer(removeCtx, entry.id);
    removeCtx->Cancel();
    // The stack stays saved; the 502 says so, so the caller knows a stack exists.
    if (!removed) {
      return std::unexpected(refuse(502, "stack " + name +
                                             " created, but removing the old container failed: " +
                                             removed.error().message()));
    }
    Logf("adopt {}: removed old container {}", name, entry.name);
    // The running state is saved before the detached start is requested. A compose project never
    // reaches this point, because it cannot be replaced.
    if (!project && entry.state == "running") {
      state.desired_state = "running";
      if (auto s = store.SaveState(name, state); !s) {
        Logf("adopt {}: persist state: {}", name, s.error().message());
      }
      host.startDetached(name);
      answer.started = true;
    }
  }
  limited->Cancel();
  return answer;
}

}  // namespace quorl::adopt
