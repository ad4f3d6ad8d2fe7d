/*
 * Saves or creates a stack from the editor's save request. Save checks the edit token, rewrites
 * the compose text for the network choices with editComposeNetworks and the director text with
 * editDirectorNetworks, and attaches any requested volume. It then builds the stack to write from
 * a fresh read of the store and reserves the name when the stack is new. Every check runs before
 * anything is made outside the stack's files. makeOutside makes the private network and the
 * resolver step just before the write, and a network it made is dropped again if the write fails.
 * Afterwards it records pending changes, the engine, the display name and the secret sums, and
 * answers the new token.
 */
#include "editor/save.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "compose/drops.h"
#include "compose/mounts.h"
#include "compose/network_edits.h"
#include "compose/networks.h"
#include "compose/service_set.h"
#include "compose/services.h"
#include "editor/compose_hash.h"
#include "install/compose_edits.h"
#include "install/network_env.h"
#include "install/private_network.h"
#include "install/secret_changes.h"

namespace quorl::editor {

namespace {

// Sets only status and text; hash and warnings keep their defaults.
SaveReply refuse(int status, std::string text) {
  SaveReply r;
  r.status = status;
  r.text = std::move(text);
  return r;
}

// The attachments the request asks for: its list, else one stack-wide
// attachment of its named network with the pins, else none.
std::vector<compose::Attachment> requestedAttachments(const SaveRequest& req) {
  if (req.networks && !req.networks->empty()) return *req.networks;
  if (compose::BuiltIn(req.network)) return {};
  compose::Attachment a;
  a.Network = req.network;
  a.IP = req.ip;
  a.MAC = req.mac;
  return {a};
}

// A store error as the save answers it: a missing stack 404, any other 500.
SaveReply storeFailure(const Error& e) {
  // kNotFound answers a fixed text; any other kind passes its message through with 500.
  if (e.Is(ErrorKind::kNotFound)) return refuse(404, "Stack not found");
  return refuse(500, e.message());
}

// The compose (and environment) side of the network choices.
struct ComposeNetworks {
  // Starts as the request's compose with its top-level name dropped, and is rewritten step by
  // step.
  std::string text;
  // Starts as the request's env; it is replaced when hostnames are rewritten.
  std::string env;
  bool needPrivate = false;  // the plan put services on the private network
  std::string engine;        // whose networks were checked
};

std::optional<SaveReply> editComposeNetworks(Host& host, const ContextPtr& ctx,
                                             const std::string& name, const SaveRequest& req,
                                             const std::optional<stack::Stack>& existing,
                                             ComposeNetworks& out) {
  // noList covers both an absent and an empty list; emptyList alone means the client asked to
  // detach.
  const bool noList = !req.networks || req.networks->empty();
  const bool emptyList = req.networks && req.networks->empty();
  // The whole-stack modes apply only when no list and no per-service modes came. none, host or
  // bridge then rewrite the text and return without the engine checks below.
  if (noList && req.networkModes.empty()) {
    std::optional<Result<std::string>> t;
    std::string stage;
    if (req.network == "none") {
      t = compose::DisableNetwork(out.text), stage = "disable network: ";
    } else if (req.network == "host") {
      t = compose::HostNetwork(out.text), stage = "host network: ";
    } else if (req.network == "bridge" || emptyList) {
      t = compose::DetachNetworks(out.text), stage = "network detach: ";
    }
    // t stays unset for a named network, which falls through to the planning below.
    if (t) {
      if (!*t) return refuse(400, stage + t->error().message());
      out.text = **t;
      return std::nullopt;
    }
  }

  std::vector<compose::Attachment> wanted = requestedAttachments(req);
  // Nothing was asked, so the text goes out as it came.
  if (wanted.empty() && req.networkModes.empty()) return std::nullopt;
  // The request's engine, else the existing stack's, else empty for a new stack that names none.
  out.engine = !req.engine.empty() ? req.engine : existing ? existing->EngineName() : "";
  std::vector<std::string> services;
  for (const auto& s : compose::ParseServices(out.text, stack::ParseEnv(req.env))) {
    services.push_back(s.Name);
  }
  // The private network is only named here; it is made once every check
  // has passed, so that a refused save leaves nothing on the engine.
  const std::string privName = install::PrivateNetworkName(name);
  // The callback runs only when the plan wants the private network; it records that and hands back
  // the name without creating anything.
  auto planned = install::planServiceNetworks(std::nullopt, wanted, services, [&] {
    out.needPrivate = true;
    return Result<std::string>(privName);
  });
  if (!planned) return refuse(400, "network: " + planned.error().message());
  std::vector<compose::Attachment>& atts = planned->attachments;
  std::map<std::string, std::string>& modes = planned->modes;
  // Explicit per-service modes override those the plan chose.
  for (const auto& [svc, mode] : req.networkModes) modes[svc] = mode;

  std::vector<compose::Attachment> onEngine;  // those not waiting for the private network
  for (const auto& a : atts) {
    // Skipped because the network does not exist yet; checking it would refuse every first save
    // that needs it.
    if (out.needPrivate && a.Network == privName) continue;
    if (std::string why = host.networkUnusable(ctx, out.engine, a.Network); !why.empty()) {
      return refuse(400, why);
    }
    onEngine.push_back(a);
  }
  if (std::string why = host.attachmentsUnusable(ctx, out.engine, onEngine); !why.empty()) {
    return refuse(400, why);
  }
  if (std::string why = install::bridgeMixUnsupported(out.engine, atts); !why.empty()) {
    return refuse(400, why);
  }
  if (!atts.empty()) {
    auto t = compose::InjectNetworks(out.text, atts);
    if (!t) return refuse(400, "network attach: " + t.error().message());
    out.text = *t;
  }
  if (!modes.empty()) {
    auto t = compose::SetServiceModes(out.text, modes);
    if (!t) return refuse(400, "network mode: " + t.error().message());
    out.text = *t;
  }
  // The services that hostOnlyServices picks from the attachments and the engine's host-only
  // networks get their ports rewritten by RepublishPorts.
  std::set<std::string> hostOnly =
      host.hostOnlyNetworks(ctx, out.engine, install::StackPrivateNetwork(&host.store(), name));
  if (auto republish = install::hostOnlyServices(atts, hostOnly); !republish.empty()) {
    auto t = compose::RepublishPorts(out.text, republish);
    if (!t) return refuse(400, "network: " + t.error().message());
    out.text = *t;
  }
  // On appjail, hostnames are rewritten to the jail name made from stack and service; other
  // engines keep the service name.
  const bool jails = out.engine == "appjail";
  out.env = install::rewriteHostnames(
      req.env, existing ? host.appHostnames(ctx, *existing) : std::map<std::string, std::string>{},
      atts, modes,
      [&](const std::string& svc) { return jails ? install::jailName(name, svc) : svc; });
  return std::nullopt;
}

// The director side of the network choices, for a stack that has a
// director file. The resolver step writes files beside the stack's, so it
// is left to resolv, which the write runs once every check has passed.
std::optional<SaveReply> editDirectorNetworks(Host& host, const ContextPtr& ctx,
                                              const std::string& name, const SaveRequest& req,
                                              std::string& text) {
  appjail::DirectorEdits& edits = host.directorEdits();
  const bool emptyList = req.networks && req.networks->empty();
  // Starts as the unchanged text, so a request with no network choice and no modes passes through.
  Result<std::string> t = text;
  if (req.network == "none") {
    t = edits.DisableDirectorNetworks(text);
  } else if (req.network == "host") {
    auto modes = edits.AllHost(text);
    // AllHost's error is carried on as t's error, so it answers like any other edit failure.
    t = modes ? edits.SetDirectorModes(text, *modes) : Result<std::string>(Fail(modes.error()));
  } else if (req.network == "bridge" || emptyList) {
    t = edits.ClearDirectorNetworks(text);
  } else if (auto atts = requestedAttachments(req); !atts.empty()) {
    t = edits.SetDirectorNetworks(ctx, text, name, atts);
  }
  // Modes apply to the result of the network choice, so none, host or bridge and explicit modes
  // combine.
  if (t && !req.networkModes.empty()) t = edits.SetDirectorModes(*t, req.networkModes);
  if (!t) return refuse(400, "network attach: " + t.error().message());
  text = *t;
  return std::nullopt;
}

}  // namespace

std::string ConflictText(std::string_view name) {
  return fmt::format(
      "{}'s compose changed on the server since you opened it (a rollback, version change or "
      "another tab). Reload to see it -- copy your edits first, reloading replaces them.",
      name);
}

SaveReply Save(Host& host, const ContextPtr& ctx, const std::string& name, const SaveRequest& req) {
  stack::Manager& store = host.store();
  std::optional<stack::Stack> existing;
  if (auto got = store.Get(name)) existing = std::move(*got);
  // A cheap first token check: a token sent for a stack that no longer exists is also a conflict.
  // An empty baseHash skips it.
  if (!req.baseHash.empty() && (!existing || ComposeHash(*existing) != req.baseHash)) {
    return refuse(409, ConflictText(name));
  }

  // The project name is always the stack name.
  ComposeNetworks net;
  net.text = compose::DropTopLevelKey(req.compose, "name");
  net.env = req.env;
  if (auto refused = editComposeNetworks(host, ctx, name, req, existing, net)) return *refused;

  std::string director;
  // Only an existing stack with a director file has its director networks edited; a new stack's
  // director is taken as sent.
  const bool directorStack = existing && !existing->director.empty();
  if (directorStack) {
    // An empty director in the request keeps the stored one.
    director = !req.director.empty() ? req.director : existing->director;
    if (auto refused = editDirectorNetworks(host, ctx, name, req, director)) return *refused;
  }

  if (!req.volume.empty()) {
    std::vector<std::string> opts;
    if (req.volumeRO) opts.push_back("ro");
    // volumeRO becomes the ro option, as readOnly does on the mounts path.
    auto t = compose::AttachVolume(net.text, "", req.volume, req.volumePath, opts);
    if (!t) return refuse(400, "volume attach: " + t.error().message());
    net.text = *t;
  }

  // The stack to write, from the stack as it is now.
  std::optional<stack::Stack> now;
  // Read again, and the write decisions use this read; for an existing stack the Replace callback
  // checks the token once more under the lock.
  if (auto got = store.Get(name)) now = std::move(*got);
  stack::Stack out;
  std::optional<stack::NameReservation> reservation;
  std::string expected;
  std::string newEngine;
  if (!now) {
    // The stack vanished between the two reads while the client held a token, so this is a
    // conflict, not a create.
    if (!req.baseHash.empty()) return refuse(409, ConflictText(name));
    // Installs and adoptions reserve their names before they write; a
    // folder that appeared meanwhile is never taken over either.
    reservation = store.ReserveName(name);
    // A failed reservation is either another setup holding the name or a stack already on disk;
    // each gets its own 409 text.
    if (!reservation) {
      if (store.IsReserved(name)) {
        return refuse(409, name + " is being set up by an install or an adoption; not saved");
      }
      return refuse(409, "a stack named " + name + " already exists; not saved");
    }
    out.name = name;
    // Only a new appjail stack that sends a director text keeps it and the Makejail.
    if (req.engine == "appjail" && !req.director.empty()) {
      if (!host.hasBackend("appjail")) {
        return refuse(400, "the appjail engine is not available on this host");
      }
      auto own = host.directorEdits().ServicesWithoutMakejail(req.director);
      if (!own) return refuse(400, own.error().message());
      // For example, services web and db with no makejail and a blank Makejail refuse with "web,
      // db names no makejail: ...".
      if (!own->empty() && TrimSpace(req.makejail).empty()) {
        return refuse(400, Join(*own, ", ") +
                               " names no makejail: of its own, so it builds from this stack's "
                               "Makejail -- write one, or give each service a makejail: (e.g. "
                               "gh+AppJail-makejails/<app>)");
      }
      out.director = req.director;
      out.makejail = req.makejail;
    }
    // The engine is checked before anything is written.
    newEngine = !req.engine.empty() ? req.engine : host.defaultEngine();
    if (!newEngine.empty() && !host.hasBackend(newEngine)) {
      return refuse(400, "unknown engine " + newEngine);
    }
  } else {
    out = *now;
    // The token the write must still match: the client's if sent, else the one just read, so a
    // change before the write is caught even without a token.
    expected = !req.baseHash.empty() ? req.baseHash : ComposeHash(*now);
    if (!now->director.empty()) {
      // The network-edited director, else the request's, else the stored one.
      out.director = !director.empty()       ? director
                     : !req.director.empty() ? req.director
                                             : now->director;
      if (!req.makejail.empty()) out.makejail = req.makejail;
    }
  }
  out.compose = net.text;
  out.env = net.env;

  // Any clash with addresses taken elsewhere refuses with 409, with the clashes joined by "; ".
  if (auto found = install::clashes(out, host.takenAddresses(ctx, name), "in the Services tab");
      !found.empty()) {
    return refuse(409, "not saved: " + Join(found, "; "));
  }

  // Past the checks: what the save makes outside the stack's files comes
  // now. A private network made here goes again when the write fails.
  std::optional<SaveReply> late;
  bool madeNetwork = false;
  auto makeOutside = [&]() -> Status {
    if (net.needPrivate) {
      const std::string priv = install::PrivateNetworkName(name);
      // True only when the network was unusable before this save, so a network that already
      // existed is never dropped on failure.
      madeNetwork = !host.networkUnusable(ctx, net.engine, priv).empty();
      if (auto made = host.ensurePrivateNetwork(ctx, net.engine, name); !made) {
        // A failed create leaves nothing to drop.
        madeNetwork = false;
        late = refuse(400, "network: " + made.error().message());
        return Fail(made.error());
      }
    }
    if (directorStack && !out.director.empty()) {
      // Runs here, after every check, because the resolver step writes files in the stack's
      // directory.
      auto t = host.directorEdits().SetDirectorResolv(ctx, out.director, store.StackDir(name));
      if (!t) {
        late = refuse(400, "network attach: " + t.error().message());
        return Fail(t.error());
      }
      out.director = *t;
    }
    return Ok();
  };

  Status written;
  if (!now) {
    written = makeOutside();
    // The store is written only when makeOutside succeeded.
    if (written) written = store.Save(out);
    // A stack that appeared since the reservation answers 409, unless makeOutside already set a
    // refusal.
    if (!written && stack::IsStackExists(written.error()) && !late) {
      late = refuse(409, written.error().message() + "; not saved");
    }
  } else {
    // Runs under the file lock, just before out is written.
    written = store.Replace(out, [&](const stack::Stack& current) -> Status {
      if (ComposeHash(current) != expected) {
        late = refuse(409, ConflictText(name));
        return Fail(ConflictText(name), ErrorKind::kConflict);
      }
      return makeOutside();
    });
  }
  if (!written) {
    // Drops only a network this save created.
    if (madeNetwork) host.dropPrivateNetwork(net.engine, name);
    // late holds the exact refusal; otherwise a stack being deleted answers 409, and anything else
    // goes through storeFailure.
    if (late) return *late;
    if (stack::IsStackDeleting(written.error()))
      return refuse(409, name + " is being deleted; not saved");
    return storeFailure(written.error());
  }
  // Released after a successful write.
  if (reservation) reservation->Release();

  // Runs only for a stack with both a director text and a directory; a failure answers 500
  // although the stack is already written.
  if (!out.director.empty() && !out.dir.empty()) {
    if (auto s = host.directorEdits().EnsureNetTemplates(out.dir, out.director); !s) {
      return refuse(500, "jail templates: " + s.error().message());
    }
  }
  if (!now) {
    Logf("create {} ({}, director={})", name, newEngine, !out.director.empty());
  } else {
    Logf("save {}", name);
  }
  // A state failure is only logged; the save stands.
  if (auto s = store.EnsureState(name); !s) Logf("save {}: persist state: {}", name, s.error());

  // Only an existing stack without a director records pending changes, from comparing the old and
  // new compose with their envs.
  if (now && now->director.empty()) {
    auto changed = compose::ChangedServices(now->compose, stack::ParseEnv(now->env), out.compose,
                                            stack::ParseEnv(out.env));
    if (!changed.empty()) host.recordPending(name, changed);
  }
  if (!now) {
    // Engine and display name are set only for a new stack and only after the write; a failure is
    // only logged.
    if (!newEngine.empty()) {
      if (auto s = store.SetEngine(name, newEngine); !s) {
        Logf("save {}: set engine: {}", name, s.error());
      }
    }
    if (!TrimSpace(req.displayName).empty()) {
      if (auto s = store.SetDisplayName(name, req.displayName); !s) {
        Logf("save {}: set display name: {}", name, s.error());
      }
    }
  }

  SaveReply reply;
  auto saved = store.Get(name);
  // A stack that cannot be read back still answers success, with no hash.
  if (!saved) return reply;
  reply.hash = ComposeHash(*saved);
  // Secret tracking applies only to an existing stack that had environment text before the save.
  if (!now || now->env.empty()) return reply;
  std::set<std::string> names = host.secretVars(ctx, *saved);
  if (names.empty()) return reply;
  std::map<std::string, std::string> sums;
  const auto before = stack::ParseEnv(now->env);
  if (auto s = store.UpdateState(
          name,
          [&](std::optional<stack::State> cur) -> std::optional<stack::State> {
            if (!cur) return std::nullopt;
            // The baseline comes from the current sums, the pre-save environment and the secret
            // names.
            cur->secret_sums = install::secretBaseline(cur->secret_sums, before, names);
            sums = cur->secret_sums;
            return cur;
          });
      !s) {
    Logf("save {}: record secret sums: {}", name, s.error());
  }
  // Warnings weigh the recorded sums against the saved env and whether the stack has containers.
  reply.warnings = install::secretChangeWarnings(sums, stack::ParseEnv(saved->env), names,
                                                 host.hasContainers(*saved));
  return reply;
}

}  // namespace quorl::editor
