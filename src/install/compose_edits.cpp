/*
 * Builds the pieces an install puts into or beside an app's compose text, from parsed compose
 * services, the manifest and engine capabilities. seedHostPort and quorlBlock shape the compose
 * text itself, secretsNote writes the lines shown before the stream, and appjailRefusal gives an
 * error text for picked options. withoutDropped, planServiceNetworks, serviceHostnames and
 * hostOnlyServices work on the network plan, and their types fit one into the next: a trimmed
 * plan, then attachments and modes, then what is read off those. chooseRestart decides where the
 * restart policy is written. No function keeps state between calls.
 */
#include "install/compose_edits.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "compose/network_edits.h"
#include "compose/services.h"
#include "names/var_name.h"
#include "updates/restart_choice.h"

namespace quorl::install {

Result<std::string> seedHostPort(std::string_view compose, std::string_view containerPort,
                                 const std::map<std::string, std::string>& env) {
  // No container port means nothing to seed, so the text comes back as given.
  if (containerPort.empty()) return std::string(compose);
  std::vector<std::string> host;
  // Collects every service whose NetworkHost flag is set; the list tells both which one and how
  // many.
  for (const auto& s : compose::ParseServices(compose, env)) {
    if (s.NetworkHost) host.push_back(s.Name);
  }
  // With none, or with two or more such services, there is no single one to give the port, so the
  // text is left untouched.
  if (host.size() != 1) return std::string(compose);
  return compose::SeedPublished(compose, host.front(), containerPort);
}

std::string quorlBlock(const manifest::Manifest& m) {
  // With nothing to record the caller gets an empty string, not an empty x-quorl header.
  if (m.WebPort.empty() && m.NameEnv.empty()) return "";
  std::string b =
      "\n# x-quorl is quorl's own: web_port is where the page is published at this\n"
      "# host's address. On its own address the app answers on its container port.\n"
      "x-quorl:\n";
  if (!m.WebPort.empty()) b += fmt::format("  web_port: {}\n", Quote(m.WebPort));
  if (m.WebHTTPS) b += "  web_https: true\n";
  if (m.OwnOrigin) b += "  own_origin: true\n";
  // Entries come out in the map's key order, one indented line each under name_env.
  if (!m.NameEnv.empty()) {
    b += "  name_env:\n";
    for (const auto& [k, v] : m.NameEnv) b += fmt::format("    {}: {}\n", k, Quote(v));
  }
  return b;
}

std::string secretsNote(const manifest::Manifest& m, std::string_view dataFolder,
                        const std::vector<std::string>& reused,
                        const std::vector<std::string>& made) {
  // The variable names behind the provider's five fields; a field whose VarName is empty adds
  // nothing here.
  std::set<std::string> filled;
  if (m.Names) {
    for (const std::string* t : {&m.Names->Key, &m.Names->SetupToken, &m.Names->ClientURL,
                                 &m.Names->ClientID, &m.Names->ClientName}) {
      if (std::string v = names::VarName(*t); !v.empty()) filled.insert(v);
    }
  }
  std::vector<std::string> listed;
  // Keeps the order of made and drops only the names in filled.
  for (const auto& n : made) {
    if (!filled.contains(n)) listed.push_back(n);
  }
  std::string out;
  // Each of the three lines is added only when it has something to report, so with none of them
  // the result is an empty string.
  if (!reused.empty()) {
    out += fmt::format("[quorl] Existing data in {}: kept the passwords it was set up with ({}).\n",
                       dataFolder, Join(reused, ", "));
  }
  if (!listed.empty()) {
    out += fmt::format("[quorl] Made up {} (see the stack's .env).\n", Join(listed, ", "));
  }
  if (m.Names) {
    out += "[quorl] Paired with quorl. Next: Finish setup, on its page, and your apps get names.\n";
  }
  return out;
}

std::string appjailRefusal(const manifest::Manifest& m) {
  // Picked returns pointers to the manifest's own options, so the membership test below compares
  // addresses, not option contents.
  std::vector<const manifest::Option*> picked = m.Picked();
  for (std::size_t i = 0; i < m.Choices.size(); ++i) {
    for (const manifest::Option& o : m.Choices[i].Options) {
      if (std::find(picked.begin(), picked.end(), &o) == picked.end()) continue;
      // Only an option that adds services (non-blank Services text) needs an AppJail form; the
      // first picked one without it ends the search.
      if (!TrimSpace(o.Services).empty() && !o.Appjail) {
        // Labels fall back to IDs, e.g. a choice with no label and ID db shows as db.
        return fmt::format(
            "{}: {} has no AppJail form in this catalog; install it on podman, or refresh the "
            "catalog",
            m.Choices[i].Label.empty() ? m.Choices[i].ID : m.Choices[i].Label,
            o.Label.empty() ? o.ID : o.Label);
      }
    }
  }
  return "";
}

// Takes the plan by value and returns the trimmed copy; erasing a dropped name the plan lacks does
// nothing.
std::map<std::string, std::string> withoutDropped(
    std::map<std::string, std::string> plan, const std::vector<const manifest::Option*>& picked) {
  for (const manifest::Option* o : picked) {
    for (const auto& d : o->Drop) plan.erase(d);
  }
  return plan;
}

Result<NetworkPlan> planServiceNetworks(
    const std::optional<std::map<std::string, std::string>>& plan,
    const std::vector<compose::Attachment>& requested, const std::vector<std::string>& services,
    const std::function<Result<std::string>()>& ensurePrivate) {
  NetworkPlan out;
  // Caches the private network's name, so ensurePrivate runs at most once per call, and not at all
  // when nothing asks for private.
  std::optional<std::string> priv;
  auto privateName = [&]() -> Result<std::string> {
    if (!priv) {
      auto n = ensurePrivate();
      if (!n) return std::unexpected(n.error());
      priv = *n;
    }
    return *priv;
  };
  // Each element is copied, so the requested list keeps "private" while the result gets the real
  // name.
  for (compose::Attachment a : requested) {
    if (a.Network == "private") {
      auto n = privateName();
      if (!n) return std::unexpected(n.error());
      a.Network = *n;
    }
    out.attachments.push_back(std::move(a));
  }
  // Without a plan only the requested attachments come back, and there are no modes.
  if (!plan) return out;
  for (const auto& svc : services) {
    auto it = plan->find(svc);
    // A service's own entry beats the wildcard; e.g. plan {"*": "private", "db": "host"} over
    // services web and db attaches web to the private network and gives db mode host.
    if (it == plan->end()) it = plan->find("*");
    if (it == plan->end()) continue;
    const std::string& choice = it->second;
    // Empty and "default" leave the service as the compose text has it.
    if (choice.empty() || choice == "default") continue;
    if (choice == "host" || choice == "none" || choice == "bridge") {
      out.modes[svc] = choice;
      continue;
    }
    compose::Attachment a;
    a.Service = svc;
    if (choice == "private") {
      auto n = privateName();
      if (!n) return std::unexpected(n.error());
      a.Network = *n;
    } else {
      a.Network = choice;
    }
    out.attachments.push_back(std::move(a));
  }
  // This check runs after the plan is applied, so a plan that names an unknown service fails as a
  // whole even when its other entries were fine, and ensurePrivate may already have run.
  for (const auto& [svc, _] : *plan) {
    if (svc != "*" && std::find(services.begin(), services.end(), svc) == services.end()) {
      return Failf("the plan names {}, which is no service of this app", Quote(svc));
    }
  }
  return out;
}

std::map<std::string, std::string> serviceHostnames(
    const std::map<std::string, std::string>& hostnames,
    const std::vector<compose::Attachment>& attachments,
    const std::map<std::string, std::string>& modes) {
  std::map<std::string, std::string> out;
  // The input maps service to variable; the output flips it to variable to service, so when two
  // services share a variable the one later in name order wins.
  for (const auto& [svc, var] : hostnames) {
    // A service with a network mode, or with no variable, gets no hostname.
    if (var.empty() || modes.contains(svc)) continue;
    // The service also needs at least one attachment of its own.
    bool own = std::any_of(attachments.begin(), attachments.end(),
                           [&](const compose::Attachment& a) { return a.Service == svc; });
    if (own) out[var] = svc;
  }
  return out;
}

std::vector<std::string> hostOnlyServices(const std::vector<compose::Attachment>& attachments,
                                          const std::set<std::string>& hostOnly) {
  // first: attached to a host-only network or to bridge; second: attached to any other network.
  std::map<std::string, std::pair<bool, bool>> seen;  // on host-only, on another
  for (const auto& a : attachments) {
    auto& [onHostOnly, other] = seen[a.Service];
    if (a.Network == "bridge" || hostOnly.contains(a.Network)) {
      onHostOnly = true;
    } else {
      other = true;
    }
  }
  std::vector<std::string> out;
  for (const auto& [svc, f] : seen) {
    // Only services seen solely on host-only or bridge networks qualify, and an attachment with an
    // empty service name is skipped; the output is in service-name order.
    if (f.first && !f.second && !svc.empty()) out.push_back(svc);
  }
  return out;
}

Result<RestartChoice> chooseRestart(const std::optional<engine::Capabilities>& caps,
                                    const std::map<std::string, std::string>& defaults,
                                    std::string_view engine,
                                    const std::optional<compose::Restart>& asked) {
  RestartChoice out;
  // With no backend capabilities, or no restart policy support, both fields stay empty.
  if (!caps || caps->restartPolicies.empty()) return out;
  compose::Restart policy = updates::defaultRestartFor(defaults, engine);
  if (asked) {
    // An asked policy replaces the default only once the capabilities accept it; a refusal is
    // returned as the error.
    auto checked = updates::checkRestart(*caps, *asked);
    if (!checked) return std::unexpected(checked.error());
    policy = *checked;
  }
  // From here on exactly one of the two fields is set.
  if (caps->restartOnExit) {
    out.inCompose = policy;
  } else {
    out.stateText = policy.String();
  }
  return out;
}

}  // namespace quorl::install
