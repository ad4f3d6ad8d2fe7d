/*
 * Works around a compose tool that reads a service's networks only as names. ComposeFile writes a
 * names-only copy of the stack's compose document for the life of one command, and with() points
 * compose at it. Afterwards applyNetworkSettings reads each container's endpoints from podman's
 * inspection and reconnects it with its pinned addresses and aliases wherever they differ. Both do
 * nothing when the Backend's compose tool reports networkSettings. The helpers turn inspection
 * JSON into Endpoint values, compare them with a compose Attachment, and build the `podman network
 * connect` arguments.
 */
#include "engine/podman/network_settings.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/text.h"
#include "compose/networks.h"
#include "compose/project.h"
#include "engine/podman/backend.h"
#include "engine/podman/labels.h"
#include "engine/podman/output.h"
#include "stack/stack.h"

namespace quorl::podman {
namespace {

using nlohmann::json;

// A container's place on one network, as podman reports it.
struct Endpoint {
  std::string ip;
  std::string ip6;
  std::string mac;
  std::vector<std::string> aliases;
};

// The container's networks by name; nullopt when podman cannot be asked.
std::optional<std::map<std::string, Endpoint>> endpointsOf(const Backend& b,
                                                           const ContextPtr& ctx,
                                                           const std::string& id) {
  // A failed inspection gives nullopt, which the caller reports as an error. An inspection without
  // NetworkSettings or Networks gives an empty map, so every attachment then counts as not yet
  // connected.
  auto doc = inspectContainer(b, ctx, id);
  if (!doc) return std::nullopt;
  try {
    std::map<std::string, Endpoint> out;
    auto settings = doc->find("NetworkSettings");
    if (settings == doc->end() || !settings->is_object()) return out;
    auto networks = settings->find("Networks");
    if (networks == settings->end() || !networks->is_object()) return out;
    for (const auto& [name, n] : networks->items()) {
      // A non-object entry is skipped rather than failing the whole map, and missing fields
      // default to empty strings.
      if (!n.is_object()) continue;
      Endpoint e;
      e.ip = n.value("IPAddress", std::string());
      e.ip6 = n.value("GlobalIPv6Address", std::string());
      e.mac = n.value("MacAddress", std::string());
      if (auto a = n.find("Aliases"); a != n.end() && a->is_array()) {
        for (const auto& alias : *a) {
          if (alias.is_string()) e.aliases.push_back(alias.get<std::string>());
        }
      }
      // Keyed by podman's network name, which is what applyNetworkSettings looks up after
      // EngineNetwork.
      out.emplace(name, std::move(e));
    }
    return out;
  } catch (const json::exception&) {
    // value() throws on a field of the wrong type, such as a numeric IPAddress, and that turns the
    // whole answer into nullopt.
    return std::nullopt;
  }
}

// True when the endpoint has everything the attachment and aliases ask for.
bool settled(const Endpoint& e, const compose::Attachment& a,
             const std::vector<std::string>& aliases) {
  // Only the fields the attachment sets are compared, so an empty pin matches any value. The MAC
  // address is compared with EqualFold, ignoring case.
  if (!a.IP.empty() && e.ip != a.IP) return false;
  if (!a.IP6.empty() && e.ip6 != a.IP6) return false;
  if (!a.MAC.empty() && !EqualFold(e.mac, a.MAC)) return false;
  // Extra aliases on the endpoint are fine, but each wanted alias must be present. With no wanted
  // aliases, all_of is true.
  return std::all_of(aliases.begin(), aliases.end(), [&](const std::string& alias) {
    return std::find(e.aliases.begin(), e.aliases.end(), alias) != e.aliases.end();
  });
}

// `podman network connect` with the service's name as an alias (as compose
// gives it), the other aliases and, when pinned, the settings.
std::vector<std::string> connectArgs(const std::string& network, const std::string& container,
                                     const std::string& service,
                                     const std::vector<std::string>& aliases,
                                     const compose::Attachment* pins) {
  // The service alias comes first and is skipped among the others. For service app with aliases
  // [app, web], this gives --alias app --alias web, each once.
  std::vector<std::string> args = {"network", "connect", "--alias", service};
  for (const auto& alias : aliases) {
    if (alias != service) args.insert(args.end(), {"--alias", alias});
  }
  // A null pins gives a plain connect with aliases only, which is the fallback after a pinned
  // connect fails.
  if (pins) {
    if (!pins->IP.empty()) args.insert(args.end(), {"--ip", pins->IP});
    if (!pins->IP6.empty()) args.insert(args.end(), {"--ip6", pins->IP6});
    if (!pins->MAC.empty()) args.insert(args.end(), {"--mac-address", pins->MAC});
  }
  // podman takes the network and then the container as the last two arguments.
  args.insert(args.end(), {network, container});
  return args;
}

}  // namespace

ComposeFile::ComposeFile(const Backend& b, Writer& w, const stack::Stack& st) {
  // The copy is needed only when the compose tool cannot read network settings.
  if (b.compose().networkSettings) return;
  auto copy = compose::NetworksAsNames(st.compose);
  // NetworksAsNames returns nothing for a document that already names its networks only, so there
  // is then no copy and no -f.
  if (!copy) return;
  std::string path = st.dir + "/" + kNamesOnlyCompose;
  // Mode 0600 leaves the copy readable and writable by its owner only.
  if (auto written = WriteFileAtomic(path, *copy, 0600); !written) {
    (void)w.Write(fmt::format(
        "[warn] cannot write {} for podman-compose, which reads networks only by name: {}\n",
        kNamesOnlyCompose, written.error()));
    // path_ stays empty, so with() returns its arguments unchanged and the destructor removes
    // nothing.
    return;
  }
  path_ = std::move(path);
}

ComposeFile::~ComposeFile() {
  // Removes the copy when the operation ends; a failed unlink is ignored.
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::vector<std::string> ComposeFile::with(std::vector<std::string> args) const {
  if (path_.empty()) return args;
  // {"down"} becomes {"-f", ".quorl-compose.yaml", "down"}. The name is relative, so compose must
  // run in the stack folder to find it.
  args.insert(args.begin(), {"-f", kNamesOnlyCompose});
  return args;
}

void applyNetworkSettings(const Backend& b, const ContextPtr& ctx, Writer& w,
                          const stack::Stack& st, const compose::Project& project,
                          const std::vector<LibpodContainer>& containers) {
  // Same guard as ComposeFile: a compose tool that applies the settings itself needs nothing here.
  if (b.compose().networkSettings) return;
  // Static, so aliasesOf can return a reference to an empty list that outlives the lambda call.
  static const std::vector<std::string> kNoAliases;
  const std::string projectName = projectOf(st.name);
  for (const auto& c : containers) {
    std::string service = serviceOf(c);
    auto attached = project.Attachments.find(service);
    // A service with no entry in Attachments has nothing to apply.
    if (attached == project.Attachments.end()) continue;
    auto aliasesOf = [&](const std::string& network) -> const std::vector<std::string>& {
      auto s = project.Aliases.find(service);
      if (s == project.Aliases.end()) return kNoAliases;
      auto n = s->second.find(network);
      return n == s->second.end() ? kNoAliases : n->second;
    };
    std::optional<std::map<std::string, Endpoint>> endpoints;
    for (const auto& a : attached->second) {
      const auto& aliases = aliasesOf(a.Network);
      // Only an attachment that is pinned or has aliases needs work. Endpoints are fetched lazily,
      // at most once per container, so a container with nothing to apply costs no podman request.
      if (!a.Pinned() && aliases.empty()) continue;
      if (!endpoints) endpoints = endpointsOf(b, ctx, c.id);
      if (!endpoints) {
        (void)w.Write(fmt::format(
            "\n[error] cannot ask podman for {}'s networks to give it its settings on them\n",
            nameOf(c)));
        // Returns from the whole run, so the containers after this one are left untouched too.
        return;
      }
      // The endpoint map is keyed by podman's name for the network, which EngineNetwork derives
      // from the compose name and the project name.
      std::string network = project.EngineNetwork(a.Network, projectName);
      auto on = endpoints->find(network);
      if (on != endpoints->end() && settled(on->second, a, aliases)) continue;
      std::string name = nameOf(c);
      // Disconnects only when the container is already on the network; a failed disconnect is
      // ignored, and the connect below then reports any trouble.
      if (on != endpoints->end()) {
        (void)b.runStreaming(ctx, w, st.dir, "podman", {"network", "disconnect", network, name});
      }
      // Connect's output still streams to w, while its tail is kept to quote in the error line.
      LastBytes tail;
      TeeWriter tee({&w, &tail});
      auto connected =
          b.runStreaming(ctx, tee, st.dir, "podman", connectArgs(network, name, service, aliases, &a));
      // On failure, reconnects without pins so the container is not left off the network it was
      // just taken from.
      if (connected) continue;
      (void)w.Write(fmt::format("\n[error] {} could not take its settings on {}: {}\n", service,
                                network, commandError(tail.String(), &connected.error())));
      (void)b.runStreaming(ctx, w, st.dir, "podman",
                           connectArgs(network, name, service, aliases, nullptr));
    }
  }
}

}  // namespace quorl::podman
