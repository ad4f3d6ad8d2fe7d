// Networks of the podman engine: the NAT kind podman creates itself, the LAN
// kind passed through to the LAN network code, listing with their users and
// removal with the in-use refusal.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/text.h"
#include "engine/errors.h"
#include "engine/podman/backend.h"
#include "engine/podman/containers.h"
#include "engine/podman/lan.h"

// Read by pluginSupports so the plugin runs with this process's own environment plus CNI_COMMAND.
extern char** environ;

namespace quorl::podman {
namespace {

using nlohmann::json;

// The FEATURES query of a plugin must not hold a request up.
constexpr std::chrono::seconds kFeaturesLimit{5};

bool privateAddress(const std::string& addr) {
  unsigned char b[16];
  if (inet_pton(AF_INET, addr.c_str(), b) == 1) {
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  if (inet_pton(AF_INET6, addr.c_str(), b) == 1) return (b[0] & 0xfe) == 0xfc;
  return false;
}

// The 16-byte buffer is large enough for either family.
bool validIP(const std::string& addr) {
  unsigned char b[16];
  return inet_pton(AF_INET, addr.c_str(), b) == 1 || inet_pton(AF_INET6, addr.c_str(), b) == 1;
}

// The address part of a CIDR text, or "" when it is not one.
std::string cidrAddress(const std::string& cidr) {
  auto [addr, bits, found] = Cut(cidr, "/");
  if (!found || bits.empty()) return "";
  auto n = ParseInt(bits);
  std::string a(addr);
  unsigned char b[16];
  if (inet_pton(AF_INET, a.c_str(), b) == 1) return n && *n >= 0 && *n <= 32 ? a : "";
  if (inet_pton(AF_INET6, a.c_str(), b) == 1) return n && *n >= 0 && *n <= 128 ? a : "";
  return "";
}

// Leaves out networks podman keeps for itself, and any network carrying a non-empty compose
// project label.
bool hiddenNetwork(const std::string& name, const std::map<std::string, std::string>& labels) {
  if (name == "host" || name == "none" || name == "null" || name == "podman") return true;
  for (const char* key : {"com.docker.compose.project", "io.podman.compose.project"}) {
    auto it = labels.find(key);
    if (it != labels.end() && !it->second.empty()) return true;
  }
  return false;
}

std::string missingPluginProblem(const std::string& dir) {
  return "podman cannot load this network: the epair plugin is not installed at " + dir + "/epair";
}

// Returned wherever LAN code is needed but deps_.lan is absent.
Error noLan() { return Error::Wrap("LAN networks", engine::ErrNotSupported()); }

}  // namespace

// Networks as libpod lists them: every raw name, and the ones shown.
struct ParsedNetworks {
  // rawNames keeps hidden networks too, so Networks() does not mistake a hidden name for an epair
  // config that podman failed to load.
  std::vector<std::string> rawNames;
  std::vector<engine::Network> shown;
};

// A missing name becomes "". A labels field that is not a string map throws and fails the whole
// decode. Only the first subnet entry is kept.
Result<ParsedNetworks> parseNetworks(std::string_view body) {
  try {
    auto doc = json::parse(body);
    if (!doc.is_array()) return Fail("decode libpod networks: want a list");
    ParsedNetworks out;
    for (const auto& n : doc) {
      std::string name = n.value("name", std::string());
      out.rawNames.push_back(name);
      std::map<std::string, std::string> labels;
      if (auto l = n.find("labels"); l != n.end() && !l->is_null()) {
        labels = l->get<std::map<std::string, std::string>>();
      }
      if (hiddenNetwork(name, labels)) continue;
      engine::Network net;
      net.name = name;
      net.driver = n.value("driver", std::string());
      if (auto s = n.find("subnets"); s != n.end() && s->is_array() && !s->empty()) {
        net.subnet = (*s)[0].value("subnet", std::string());
        net.gateway = (*s)[0].value("gateway", std::string());
      }
      out.shown.push_back(std::move(net));
    }
    return out;
  } catch (const json::exception& e) {
    return WrapFail("decode libpod networks", Error(e.what()));
  }
}

// A presence test only: any successful stat counts, whatever the path's type.
bool Backend::cniPlugin(const std::string& name) const {
  struct stat st {};
  return ::stat((deps_.cniPluginDir + "/" + name).c_str(), &st) == 0;
}

// Runs the epair plugin with CNI_COMMAND=FEATURES and looks for feature as a whole trimmed line of
// its stdout. A run that fails or outlasts kFeaturesLimit counts as unsupported.
bool Backend::pluginSupports(const std::string& feature) const {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  env.emplace_back("CNI_COMMAND=FEATURES");
  StringWriter out;
  hostexec::Options o;
  o.Env = env;
  o.Stdout = &out;
  // A fresh background context, so the limit holds whatever the caller's context allows.
  auto ctx = Context::WithTimeout(Context::Background(), kFeaturesLimit, clock());
  if (!runner().RunOpts(ctx, o, deps_.cniPluginDir + "/epair", {})) return false;
  for (const auto& line : Split(out.str(), "\n")) {
    if (TrimSpace(line) == feature) return true;
  }
  return false;
}

// The LAN kind is offered only when LAN code is present and the epair plugin is installed, and it
// is listed before nat. Whether it offers DHCP comes from asking the plugin.
std::vector<engine::NetworkKind> Backend::NetworkKinds() {
  engine::NetworkKind nat;
  nat.id = "nat";
  nat.label = "bridge";
  nat.help =
      "The engine creates the bridge and hands out addresses. Containers reach the outside "
      "through the host; nothing on your LAN can reach them directly.";
  nat.addressNote =
      "Addresses come from this host: a segment it invents has no DHCP server to ask.";
  nat.supportsMtu = true;
  if (deps_.lan && cniPlugin("epair")) return {deps_.lan->Kind(pluginSupports("dhcp")), nat};
  return {nat};
}

Result<engine::Network> Backend::createNAT(const ContextPtr& ctx, const engine::NetworkSpec& spec) {
  // The name is checked before any argument is built, so a bad name never reaches podman.
  if (!hostnet::ValidName(spec.name)) {
    return Failf(ErrorKind::kInvalid,
                 "invalid network name {}: letters, digits, dot, dash and underscore only",
                 Quote(spec.name));
  }
  std::vector<std::string> args = {"network", "create"};
  if (!spec.subnet.empty()) {
    auto addr = cidrAddress(spec.subnet);
    if (addr.empty()) {
      return Failf(ErrorKind::kInvalid, "invalid subnet {}: want a CIDR like 10.100.0.0/24",
                   Quote(spec.subnet));
    }
    if (!privateAddress(addr)) {
      return Failf(ErrorKind::kInvalid,
                   "{} is not a private range: a network the engine creates must be one it owns "
                   "(10.x, 172.16-31.x, 192.168.x)",
                   spec.subnet);
    }
    args.insert(args.end(), {"--subnet", spec.subnet});
  }
  if (!spec.gateway.empty()) {
    if (!validIP(spec.gateway)) {
      return Failf(ErrorKind::kInvalid, "invalid gateway {}: want an IP address like 10.100.0.1",
                   Quote(spec.gateway));
    }
    args.insert(args.end(), {"--gateway", spec.gateway});
  }
  // An mtu of zero or less leaves podman's default.
  if (spec.mtu > 0) args.insert(args.end(), {"--opt", fmt::format("mtu={}", spec.mtu)});
  args.push_back(spec.name);
  auto out = runner().CombinedOutput(ctx, "podman", args);
  if (!out.ok()) return Failf("podman network create: {}", TrimSpace(out.data));
  engine::Network n;
  n.name = spec.name;
  n.driver = "bridge";
  n.subnet = spec.subnet;
  n.gateway = spec.gateway;
  // The config is read back both to confirm podman wrote it and, when no subnet was asked for, to
  // learn the subnet and gateway podman chose.
  auto conf = net().Get(spec.name);
  if (!conf) {
    return Failf("podman network create {}: conflist was not written at {}", spec.name,
                 net().Path(spec.name));
  }
  if (spec.subnet.empty()) {
    n.subnet = conf->subnet;
    n.gateway = conf->gateway;
  }
  return n;
}

Result<engine::Network> Backend::CreateNetwork(const ContextPtr& ctx,
                                               const engine::NetworkSpec& spec) {
  // Every kind but nat goes to the LAN path; an empty kind counts as lan.
  if (spec.kind == "nat") return createNAT(ctx, spec);
  if (spec.kind != "lan" && !spec.kind.empty()) {
    return Failf(ErrorKind::kInvalid, "unknown network kind {}", Quote(spec.kind));
  }
  if (spec.addressSource == "static" && !cniPlugin("static")) {
    return Failf(ErrorKind::kUnsupported,
                 "the CNI static IPAM plugin is not installed at {}/static, so a network that "
                 "assigns no addresses cannot be created here",
                 deps_.cniPluginDir);
  }
  if (spec.addressSource == "dhcp" && !pluginSupports("dhcp")) {
    return Failf(
        ErrorKind::kUnsupported,
        "the installed {} plugin cannot do DHCP; upgrade sysutils/tarnlink or choose a pool",
        "epair");
  }
  // A failed listing skips the duplicate check instead of failing the create.
  if (auto existing = Networks(ctx)) {
    for (const auto& n : *existing) {
      if (n.name == spec.name) {
        return Failf(ErrorKind::kAlreadyExists, "a network named {} already exists",
                     Quote(spec.name));
      }
    }
  }
  if (!deps_.lan) return std::unexpected(noLan());
  return deps_.lan->Create(ctx, spec);
}

// Maps each network name to the sorted names of the containers on it, for the in-use refusal and
// for usedBy.
Result<std::map<std::string, std::vector<std::string>>> Backend::networkUsersAll(
    const ContextPtr& ctx) const {
  auto all = listAllContainers(*this, ctx);
  if (!all) return std::unexpected(all.error());
  std::map<std::string, std::vector<std::string>> users;
  for (const auto& c : *all) {
    auto name = nameOf(c);
    // A container with no names is left out of every list.
    if (c.names.empty()) continue;
    for (const auto& n : c.networks) users[n].push_back(name);
  }
  for (auto& [_, list] : users) std::sort(list.begin(), list.end());
  return users;
}

quorl::Status Backend::RemoveNetwork(const ContextPtr& ctx, const std::string& name, bool force) {
  if (!hostnet::ValidName(name)) {
    return Failf(ErrorKind::kInvalid, "invalid network name {}", Quote(name));
  }
  std::string path = net().Path(name);
  struct stat st {};
  // Existence is decided by the config file at net().Path, not by libpod's list.
  if (::stat(path.c_str(), &st) != 0) {
    return Failf(ErrorKind::kNotFound, "no network {} at {}", Quote(name), path);
  }
  // force skips the in-use check; the podman removal below passes -f in either case.
  if (!force) {
    auto users = networkUsersAll(ctx);
    if (!users) return std::unexpected(users.error());
    auto it = users->find(name);
    if (it != users->end() && !it->second.empty()) {
      return std::unexpected(
          Error(fmt::format("{}: {} is attached to {}", engine::ErrInUse().message(), name,
                            Join(it->second, ", ")),
                engine::kInUse));
    }
  }
  auto conf = net().Get(name);
  // A network with no readable config, or one of type epair, is handed to the LAN code.
  if (!conf || conf->type == "epair") {
    if (!deps_.lan) return std::unexpected(noLan());
    return deps_.lan->Remove(name);
  }
  auto out = runner().CombinedOutput(ctx, "podman", {"network", "rm", "-f", name});
  if (!out.ok()) return Failf("podman network rm: {}", TrimSpace(out.data));
  return {};
}

Result<std::vector<engine::Network>> Backend::Networks(const ContextPtr& ctx) {
  // Merges libpod's list, the config files read through net(), and the container users into one
  // list.
  auto resp = http().Do(ctx, "GET", "networks/json");
  if (!resp) return WrapFail("libpod networks/json", resp.error());
  if (resp->status != 200) {
    return Failf("libpod networks/json: unexpected status {}", statusLine(resp->status));
  }
  auto parsed = parseNetworks(resp->body);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<engine::Network> out;
  bool epair = cniPlugin("epair");
  for (auto& n : parsed->shown) {
    auto conf = net().Get(n.name);
    // A config marked for another engine hides the network here.
    if (conf && !conf->forEngine.empty() && conf->forEngine != "podman") continue;
    if (n.subnet.empty() && conf) {
      n.subnet = conf->subnet;
      n.gateway = conf->gateway;
    }
    // An epair network podman listed while the plugin is missing gets a problem note, unless it
    // already has one.
    if (!epair && n.driver == "epair" && n.problem.empty()) {
      n.problem = missingPluginProblem(deps_.cniPluginDir);
    }
    out.push_back(std::move(n));
  }
  // An epair config that libpod did not list at all is still shown, with a problem saying why
  // podman did not load it.
  std::set<std::string> listed(parsed->rawNames.begin(), parsed->rawNames.end());
  for (const auto& h : net().List()) {
    if (listed.contains(h.name) || h.type != "epair") continue;
    if (!h.forEngine.empty() && h.forEngine != "podman") continue;
    engine::Network n;
    n.name = h.name;
    n.driver = "epair";
    n.subnet = h.subnet;
    n.gateway = h.gateway;
    n.problem = cniPlugin("epair") ? "podman did not load this network; check its config"
                                   : missingPluginProblem(deps_.cniPluginDir);
    out.push_back(std::move(n));
  }
  // A failed user lookup leaves usedBy empty rather than failing the whole list.
  if (auto users = networkUsersAll(ctx)) {
    for (auto& n : out) {
      auto it = users->find(n.name);
      if (it != users->end()) n.usedBy = it->second;
    }
  }
  return out;
}

Result<std::vector<engine::NetworkParent>> Backend::NetworkParents(const ContextPtr& ctx) {
  if (!deps_.lan) return std::unexpected(noLan());
  return deps_.lan->Parents(ctx);
}

Result<engine::Segment> Backend::ProbeSegment(const ContextPtr& ctx, const std::string& parent) {
  if (!deps_.lan) return std::unexpected(noLan());
  return deps_.lan->ProbeSegment(ctx, parent);
}

Result<engine::ParentSetup> Backend::ParentSetup(const ContextPtr&, const std::string& kind,
                                                 const std::string& iface,
                                                 const std::string& vlan) {
  if (kind != "lan") {
    return Failf(ErrorKind::kInvalid, "network kind {} takes no parent", Quote(kind));
  }
  // A letter followed by up to 14 letters, digits, dots or underscores, so 15 characters at most.
  static const RE2 ifaceRe(R"(^[a-zA-Z][a-zA-Z0-9._]{0,14}$)");
  if (!iface.empty() && !RE2::FullMatch(iface, ifaceRe)) {
    return Failf(ErrorKind::kInvalid, "invalid interface name {}", Quote(iface));
  }
  // "auto" passes as it is. Otherwise, the digits check turns away text such as "+5" or " 5",
  // whatever ParseInt makes of it.
  if (!vlan.empty() && vlan != "auto") {
    auto n = ParseInt(vlan);
    bool digits =
        std::all_of(vlan.begin(), vlan.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || !n || *n < 1 || *n > 4094) {
      return Fail("VLAN id must be a number from 1 to 4094", ErrorKind::kInvalid);
    }
  }
  if (!deps_.lan) return std::unexpected(noLan());
  auto setups = deps_.lan->ParentSetups(iface, vlan);
  // The first setup is returned, and an empty list is reported as LAN networks not supported.
  if (setups.empty()) return std::unexpected(noLan());
  return setups.front();
}

}  // namespace quorl::podman
