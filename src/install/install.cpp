/*
 * Turns an install request into a saved stack in one pass: it reserves a name, parses the
 * manifest, fills answers with reused and made-up secrets and path templates, splits host from
 * remote folders, resolves the environment, then edits the compose text step by step for optional
 * values, image tag, host port, network, extra folder mounts, restart policy and banner. Each
 * failing step returns a Refusal with an HTTP-style status. Two OnReturn guards act on every exit:
 * one cancels the remote-volume context, the other drops the private network unless committed was
 * set at the end.
 */
#include "install/install.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "compose/drops.h"
#include "compose/env.h"
#include "compose/mounts.h"
#include "compose/network_edits.h"
#include "compose/restart.h"
#include "compose/images.h"
#include "compose/services.h"
#include "install/compose_edits.h"
#include "install/private_network.h"
#include "install/paths.h"
#include "install/secrets_file.h"
#include "manifest/resolve.h"
#include "manifest/safedir.h"
#include "names/var_name.h"
#include "storage/locations.h"
#include "storage/remote.h"

namespace quorl::install {

namespace {

std::unexpected<Refusal> refuse(int status, std::string text) {
  return std::unexpected(Refusal{status, std::move(text)});
}

// Runs its function on the way out unless disarmed.
struct OnReturn {
  std::function<void()> fn;
  // An empty fn runs nothing, so a guard can be declared before its function is known.
  ~OnReturn() {
    if (fn) fn();
  }
};

// Copies the app's icon beside the stack's files as icon.<ext>.
void copyIcon(const std::string& from, const std::string& dir) {
  if (from.empty()) return;
  std::string ext = std::filesystem::path(from).extension().string();
  // A source without an extension is copied as icon.png.
  if (ext.empty()) ext = ".png";
  // Copy errors land in ec and are dropped, so a missing icon never fails an install.
  std::error_code ec;
  std::filesystem::copy_file(from, dir + "/icon" + ext,
                             std::filesystem::copy_options::overwrite_existing, ec);
}

}  // namespace

std::expected<Prepared, Refusal> prepare(Host& host, const ContextPtr& ctx, Request req,
                                         std::string_view origin) {
  stack::Manager& store = host.store();
  Prepared out;
  // From here on the stack name is the reservation's, not req.name; keeping the reservation in out
  // holds it past this function.
  out.reservation = store.AllocateName(req.name, req.app_id);
  const std::string name = out.reservation.name();

  auto parsed = manifest::Parse(req.manifest);
  if (!parsed) return refuse(400, fmt::format("manifest: {}", parsed.error()));
  out.manifest = std::move(*parsed);
  manifest::Manifest& m = out.manifest;
  std::map<std::string, std::string>& values = req.values;

  const std::string location = storage::ChooseAppData(req.appData, host.appDataLocations());
  out.dataFolder = CleanPath(location + "/" + name);
  // Secrets kept with earlier data under this folder enter values before ApplyChoices and
  // MakeUpSecrets run.
  out.reused = reuseSecrets(host.dataRoot(), out.dataFolder, m, values);

  auto chosen = m.ApplyChoices(req.choices, values);
  if (!chosen) return refuse(400, fmt::format("{}", chosen.error()));
  out.made = m.MakeUpSecrets(values);

  for (auto& [_, v] : values) {
    if (v.find("{{") != std::string::npos) v = expandPathTemplate(v, name, location);
  }

  if (req.engine == "appjail") {
    if (std::string why = appjailRefusal(m); !why.empty()) return refuse(400, why);
    if (m.Appjail()) {
      return refuse(400, fmt::format("{} can't run on AppJail yet: AppJail bundles are not "
                                     "supported by this build. Install it on podman.",
                                     req.app_id));
    }
  }

  std::map<std::string, std::vector<storage::RemoteFolder>> remotes;
  // req is a copy, so each path list can be rewritten: remote URLs move to remotes, blank entries
  // are dropped, and only host folders stay for applyPathLists.
  for (auto& [var, list] : req.paths) {
    std::vector<std::string> local;
    for (const auto& f : list) {
      if (auto r = storage::ParseRemote(f)) {
        remotes[var].push_back(*r);
      } else if (!TrimSpace(f).empty()) {
        local.push_back(f);
      }
    }
    list = std::move(local);
  }
  std::vector<PathExpansion> lists = applyPathLists(values, req.paths);
  std::vector<std::string> pathVars;
  for (const auto& v : m.Variables) {
    if (v.Type != "path") continue;
    pathVars.push_back(v.Name);
    if (v.Optional) continue;
    auto it = req.paths.find(v.Name);
    // A required path variable given only remote folders is refused; optional ones may be
    // remote-only.
    if (remotes.contains(v.Name) && (it == req.paths.end() || it->second.empty())) {
      return refuse(400, v.Name + " needs at least one host folder; remote folders mount "
                                  "alongside it");
    }
  }
  std::vector<manifest::ProvisionDir> folders =
      expandPathTemplates(values, lists, pathVars, name, location);
  // When listing stacks fails, the shared-folder check is skipped rather than refusing.
  if (auto stacks = store.List()) {
    if (std::string why = anotherStacksFolder(folders, location, name, *stacks); !why.empty()) {
      return refuse(409, why);
    }
  }

  auto resolved = m.Resolve(values, name, location);
  if (!resolved) return refuse(400, fmt::format("invalid input: {}", resolved.error()));
  std::map<std::string, std::string>& env = resolved->Env;
  // Each name field that names a variable receives the request origin, this instance's id, or
  // "quorl on <instance name>".
  if (m.Names) {
    auto [id, instName] = host.instance();
    if (std::string v = names::VarName(m.Names->ClientURL); !v.empty()) env[v] = origin;
    if (std::string v = names::VarName(m.Names->ClientID); !v.empty()) env[v] = id;
    if (std::string v = names::VarName(m.Names->ClientName); !v.empty()) {
      env[v] = "quorl on " + instName;
    }
  }
  std::vector<manifest::ProvisionDir> toCreate = resolved->Dirs;
  toCreate.insert(toCreate.end(), folders.begin(), folders.end());

  // The compose text, edit by edit.
  std::string text;
  {
    // Each drop runs only if the one before succeeded, so the first error ends in one 500.
    auto t = compose::DropVolumesReferencing(m.Compose(), resolved->EmptyOptional);
    if (t) t = compose::DropPortsReferencing(*t, resolved->EmptyOptional);
    if (t) t = compose::DropEnvReferencing(*t, resolved->EmptyOptional);
    if (!t) return refuse(500, fmt::format("{}", t.error()));
    text = *t;
  }
  if (!req.tag.empty()) {
    auto t = compose::SetRepoTag(text, host.appImage(req.app_id), req.tag);
    if (!t) return refuse(500, fmt::format("{}", t.error()));
    text = *t;
  }
  {
    auto t = seedHostPort(text, m.WebContainerPort(), env);
    if (!t) return refuse(500, fmt::format("{}", t.error()));
    text = *t;
  }

  const std::string action = networkAction(req);
  NetworkPlan net;
  bool committed = false;
  // Declared after committed, so it is destroyed first and can still read that flag on every
  // return.
  OnReturn dropNetwork;
  if (action == "none") {
    auto t = compose::DisableNetwork(text);
    if (!t) return refuse(400, fmt::format("network: {}", t.error()));
    text = *t;
  } else if (action == "host") {
    auto t = compose::HostNetwork(text);
    if (!t) return refuse(400, fmt::format("network: {}", t.error()));
    text = *t;
    for (const auto& s : compose::ParseServices(text, env)) {
      if (auto it = m.Hostnames.find(s.Name); it != m.Hostnames.end() && !it->second.empty()) {
        env[it->second] = "127.0.0.1";
      }
    }
  } else if (action == "attach") {
    if (req.networks.empty() && !req.network.empty()) {
      if (std::string why = host.networkUnusable(ctx, req.engine, req.network); !why.empty()) {
        return refuse(400, why);
      }
    }
    std::vector<compose::Attachment> check;
    for (const auto& a : attachments(req)) {
      // Empty and "private" attachments are not checked, since the private network is made by this
      // install.
      if (!a.Network.empty() && a.Network != "private") check.push_back(a);
    }
    if (std::string why = host.attachmentsUnusable(ctx, req.engine, check); !why.empty()) {
      return refuse(400, why);
    }
    std::vector<std::string> services;
    for (const auto& s : compose::ParseServices(text, env)) services.push_back(s.Name);
    engine::BackendPtr netBackend =
        host.backend(req.engine.empty() ? host.defaultEngine() : req.engine);
    if (netBackend) {
      // name is captured by value and committed by reference, so the drop sees the final flag on
      // any return after this point.
      dropNetwork.fn = [&host, netBackend, name, &committed] {
        if (!committed) host.dropPrivateNetwork(netBackend, name);
      };
    }
    std::optional<std::map<std::string, std::string>> plan = installNetworkPlan(req, m);
    if (plan) plan = withoutDropped(*plan, m.Picked());
    // The private network is created only if planServiceNetworks calls this function.
    auto planned = planServiceNetworks(plan, attachments(req), services, [&] {
      return host.ensurePrivateNetwork(ctx, req.engine, name);
    });
    if (!planned) return refuse(400, fmt::format("network: {}", planned.error()));
    net = std::move(*planned);
    Result<std::string> t = text;
    if (!net.attachments.empty()) t = compose::InjectNetworks(*t, net.attachments);
    for (const auto& [svc, mode] : req.networkModes) net.modes[svc] = mode;
    if (t && !net.modes.empty()) t = compose::SetServiceModes(*t, net.modes);
    if (t) {
      t = compose::RepublishPorts(
          *t, hostOnlyServices(net.attachments, host.hostOnlyNetworks(ctx, req.engine,
                                                                      PrivateNetworkName(name))));
    }
    if (!t) return refuse(400, fmt::format("network: {}", t.error()));
    text = *t;
  }

  engine::BackendPtr backend = host.backend(req.engine);
  if (!backend) backend = host.backend(host.defaultEngine());
  // Any remote folder needs a backend with remote volume support; this also ensures backend is
  // non-null where the mount loop uses it.
  if (!remotes.empty() && (!backend || !backend->Capabilities().remoteVolumes)) {
    return refuse(400, "remote folders (nfs://, smb://) need an engine that supports them");
  }
  // Volume creation runs on the host's background context with its own 30-second limit rather than
  // the request's, and cancelVol cancels it on any return.
  ContextPtr volCtx = Context::WithTimeout(host.background(), std::chrono::seconds(30));
  OnReturn cancelVol{[volCtx] { volCtx->Cancel(); }};
  for (const auto& var : pathVars) {
    std::vector<std::string> local;
    auto le = std::find_if(lists.begin(), lists.end(),
                           [&](const PathExpansion& e) { return e.Var == var; });
    const auto& rem = remotes[var];
    // Host folders come from the list expansion; without one, a single non-empty answer counts as
    // the host folder only when remote folders sit beside it.
    if (le != lists.end()) {
      local = le->Hosts;
    } else if (auto v = values.find(var); v != values.end() && !v->second.empty() && !rem.empty()) {
      local = {v->second};
    }
    std::size_t n = local.size() + rem.size();
    // A lone host folder with no remotes keeps the compose mount as is.
    if (n < 2 && rem.empty()) continue;
    std::string target = compose::MountTargetOf(m.Compose(), var);
    if (target.empty()) {
      Logf("install {}: {} has extra folders but no volume mount in the compose; skipped", name,
           var);
      continue;
    }
    std::vector<std::vector<std::string>> cands;
    for (const auto& f : local) cands.push_back(subfolderCandidates(f));
    for (const auto& r : rem) {
      cands.push_back(subfolderCandidates(r.server + "/" + std::string(Trim(r.path, "/"))));
    }
    // subs holds one subfolder per source, host folders first, so remote i uses subs[local.size()
    // + i]. Example: one host folder and two remotes give n = 3, and the remotes mount at
    // target/subs[1] and target/subs[2]; a single remote alone (n = 1) mounts at target itself.
    std::vector<std::string> subs = uniqueSubfolders(cands);
    if (n > 1 && !local.empty()) {
      std::vector<compose::FolderMount> mounts;
      for (std::size_t i = 0; i < local.size(); ++i) mounts.push_back({local[i], subs[i]});
      auto t = compose::ExpandFolderMountsNamed(text, var, mounts, false);
      if (!t) return refuse(500, fmt::format("folder mounts: {}", t.error()));
      text = *t;
    }
    for (std::size_t i = 0; i < rem.size(); ++i) {
      auto vol = storage::EnsureRemoteVolume(volCtx, *backend, rem[i]);
      if (!vol) return refuse(502, fmt::format("{}", vol.error()));
      std::string dest = n == 1 ? target
                                : std::string(TrimRight(target, "/")) + "/" + subs[local.size() + i];
      auto t = compose::AttachVolume(text, "", *vol, dest, {});
      if (!t) return refuse(500, fmt::format("attach {}: {}", *vol, t.error()));
      text = *t;
    }
  }

  // The recorded engine falls back to the default when the requested one is unregistered, while
  // restartEngine falls back only when none was asked; an unregistered one leaves caps empty.
  const std::string engineName =
      req.engine.empty() || !host.backend(req.engine) ? host.defaultEngine() : req.engine;
  std::string restartText;
  {
    const std::string restartEngine = req.engine.empty() ? host.defaultEngine() : req.engine;
    std::optional<engine::Capabilities> caps;
    if (engine::BackendPtr rb = host.backend(restartEngine)) caps = rb->Capabilities();
    auto choice = chooseRestart(caps, host.restartDefaults(), restartEngine, req.restart);
    if (!choice) return refuse(400, fmt::format("{}", choice.error()));
    if (choice->inCompose) {
      // A compose text the edit cannot take keeps its own policies.
      if (auto t = compose::SetRestart(text, *choice->inCompose)) text = *t;
    }
    restartText = choice->stateText;
  }

  {
    auto t = compose::BannerCompose(text, env);
    if (!t) return refuse(500, fmt::format("banner: {}", t.error()));
    text = *t;
  }
  // The banner defaults to "color" on engines other than appjail when the compose uses the
  // variable and no value was given.
  if (engineName != "appjail" && env["CORVANTINE_BANNER"].empty() &&
      text.find("${CORVANTINE_BANNER}") != std::string::npos) {
    env["CORVANTINE_BANNER"] = "color";
  }
  // The env[] reads above may add an empty entry; erasing it keeps an empty banner variable out of
  // the environment file.
  if (env["CORVANTINE_BANNER"].empty()) env.erase("CORVANTINE_BANNER");
  text += quorlBlock(m);
  for (const auto& [var, svc] : serviceHostnames(m.Hostnames, net.attachments, net.modes)) {
    env[var] = svc;
  }

  stack::Stack& st = out.stack;
  st.name = name;
  st.compose = text;
  auto envText = host.buildEnv(env);
  if (!envText) return refuse(400, fmt::format("{}", envText.error()));
  st.env = *envText;

  // Conflicts are checked before any folder is provisioned or the stack saved, so a refusal here
  // creates neither.
  if (auto found = host.conflicts(ctx, st, "under Networking"); !found.empty()) {
    return refuse(409, "not installed: " + Join(found, "; "));
  }
  if (auto s = manifest::Provision(toCreate); !s) {
    return refuse(500, fmt::format("provision: {}", s.error()));
  }
  if (auto s = store.Save(st); !s) return refuse(500, fmt::format("{}", s.error()));

  stack::State state;
  state.origin = stack::OriginInfo{"catalog", req.app_id, "", "", ""};
  state.desired_state = "running";
  state.engine = engineName;
  state.display_name = std::string(TrimSpace(req.name));
  state.restart = restartText;
  state.choices = *chosen;
  state.secret_sums = installSecretSums(m, env);
  state.installed_at = stack::FormatStamp(RealClock().Now());
  state.updated_at = state.installed_at;
  copyIcon(host.appIconPath(req.app_id), st.dir);
  // Once the stack is saved, failures saving state or secrets are only logged, not refused.
  if (auto s = store.SaveState(name, state); !s) {
    Logf("install {}: persist state: {}", name, s.error());
  }
  st.state = state;
  st.display_name = state.display_name;
  st.icon = stack::IconFile(st.dir);
  if (auto s = saveSecrets(host.dataRoot(), out.dataFolder, m, env); !s) {
    Logf("install {}: keep secrets with the data: {}", name, s.error());
  }
  // Set last, so dropNetwork leaves the private network in place only for an install that got this
  // far.
  committed = true;
  return out;
}

}  // namespace quorl::install
