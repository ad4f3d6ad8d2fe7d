// Configuration lists, lease files and the result cache.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/file.h"
#include "base/text.h"
#include "hostnet/hostnet.h"
#include "hostnet/ip.h"

namespace quorl::hostnet {
namespace {

using nlohmann::json;

// A string member ("" when absent or null); any other type is a decoding
// failure, as it would be for the typed record.
std::string str(const json& obj, const char* key) {
  // A non-object yields "". A non-string member makes get throw json::exception, which parse
  // catches, rejecting the whole list.
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  return it->get<std::string>();
}

// Returns a shared static null for a missing key or a non-object, so lookups like
// member(member(doc, "result"), "ips") chain without checks.
const json& member(const json& obj, const char* key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

std::optional<Network> parse(std::string_view name, std::string_view text) {
  try {
    json doc = json::parse(text);
    if (!doc.is_object()) return std::nullopt;
    const json& plugins = member(doc, "plugins");
    // plugins must be a non-empty array; a missing or null one is also rejected on the next line.
    if (!plugins.is_null() && !plugins.is_array()) return std::nullopt;
    if (!plugins.is_array() || plugins.empty()) return std::nullopt;
    const json& p = plugins[0];
    // A null first plugin is accepted: every lookup then yields empty, so the network has a name
    // and empty fields.
    if (!p.is_object() && !p.is_null()) return std::nullopt;
    Network n;
    n.name = std::string(name);
    n.type = str(p, "type");
    std::string master = str(p, "master");
    n.bridge = master.empty() ? str(p, "bridge") : master;
    const json& mtu = member(p, "mtu");
    // A number is converted; any other non-null type throws and rejects the list.
    if (!mtu.is_null()) n.mtu = mtu.get<std::int64_t>();
    const json& ipam = member(p, "ipam");
    std::string ipamType = str(ipam, "type");
    n.dhcp = ipamType == "dhcp";
    n.isStatic = ipamType == "static";
    const json& ranges = member(ipam, "ranges");
    if (ranges.is_array()) {
      // Only the first entry of each inner list is read, and a ':' in its subnet marks IPv6. The
      // first subnet of each family wins. rangeStart and rangeEnd come only with the IPv4 one.
      for (const auto& inner : ranges) {
        if (!inner.is_array() || inner.empty()) continue;
        const json& r = inner[0];
        std::string subnet = str(r, "subnet");
        if (subnet.empty()) continue;
        if (subnet.find(':') != std::string::npos) {
          if (n.subnet6.empty()) {
            n.subnet6 = subnet;
            n.gateway6 = str(r, "gateway");
          }
        } else if (n.subnet.empty()) {
          n.subnet = subnet;
          n.gateway = str(r, "gateway");
          n.rangeStart = str(r, "rangeStart");
          n.rangeEnd = str(r, "rangeEnd");
        }
      }
    } else if (!ranges.is_null()) {
      return std::nullopt;
    }
    const json& x = member(doc, "x-quorl");
    // x-quorl fills each family only when the ranges left it empty, and its gateway goes with it.
    if (n.subnet.empty()) {
      n.subnet = str(x, "subnet");
      n.gateway = str(x, "gateway");
    }
    if (n.subnet6.empty()) {
      n.subnet6 = str(x, "subnet6");
      n.gateway6 = str(x, "gateway6");
    }
    n.forEngine = str(x, "for");
    return n;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// Entry names of a folder in ascending byte order; none when it cannot be read.
std::vector<std::string> entries(const std::string& dir) {
  // An error partway through ends the listing but keeps the names read so far. Sorting makes scans
  // such as AddressOf, where the first match wins, deterministic.
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The holder named on the first line of a lease ("" when empty).
std::string holderOf(const std::string& content) {
  // The whole text is trimmed first so leading blank lines are skipped, then the first line is
  // trimmed again. Example: "\n abc\r\neth0" gives "abc".
  std::string_view t = TrimSpace(content);
  return std::string(TrimSpace(Cut(t, "\n").before));
}

// Yields nothing both when the file is unreadable and when it is not JSON.
std::optional<json> readJson(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  try {
    return json::parse(*text);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<Network> ParseConfigList(std::string_view name, std::string_view text) {
  return parse(name, text);
}

bool ValidName(std::string_view name) {
  // Allows 1 to 63 characters and needs an alphanumeric start. That excludes '/', "." and "..", so
  // a joined path stays inside its folder.
  static const RE2 re("^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,62}$");
  return RE2::FullMatch(name, re);
}

std::string Host::Path(std::string_view name) const {
  return JoinPath(configDir, std::string(name) + ".conflist");
}

std::optional<Network> Host::Get(std::string_view name) const {
  if (!ValidName(name)) return std::nullopt;
  auto text = ReadFile(Path(name));
  if (!text) return std::nullopt;
  return parse(name, *text);
}

// Names are re-sorted because file-name order can differ from name order. "a-b.conflist" sorts
// before "a.conflist", yet "a" sorts before "a-b".
std::vector<Network> Host::List() const {
  std::vector<Network> out;
  for (const auto& entry : entries(configDir)) {
    if (!HasSuffix(entry, ".conflist")) continue;
    std::string_view name = TrimSuffix(entry, ".conflist");
    if (!ValidName(name)) continue;
    if (auto n = Get(name)) out.push_back(std::move(*n));
  }
  std::sort(out.begin(), out.end(),
            [](const Network& a, const Network& b) { return a.name < b.name; });
  return out;
}

std::string Host::DefinedSubnet(std::string_view name) const {
  auto n = Get(name);
  return n ? n->subnet : "";
}

std::string Host::AddressOf(std::string_view network, std::string_view containerId) const {
  // An empty id is refused so leases with an empty holder never match.
  if (!ValidName(network) || containerId.empty()) return "";
  std::string dir = JoinPath(leaseDir, network);
  for (const auto& entry : entries(dir)) {
    // Only entries whose whole name parses as an address count as leases. The first one in byte
    // order held by the id wins.
    if (!ParseIP(entry)) continue;
    auto content = ReadFile(JoinPath(dir, entry));
    if (!content) continue;
    if (holderOf(*content) == containerId) return entry;
  }
  return "";
}

std::vector<std::string> Host::resultFiles(std::string_view network,
                                           std::string_view containerId) const {
  std::vector<std::string> out;
  // Example: "nat" and "abc" give "nat-abc-*". That pattern matches nat-abc-eth0 but not
  // nat-abcd-eth0. Glob characters in the id become part of the pattern.
  std::string pattern = std::string(network) + "-" + std::string(containerId) + "-*";
  for (const auto& entry : entries(resultDir)) {
    auto m = GlobMatch(pattern, entry);
    // The pattern is the same for every entry, so once it proves malformed the whole search
    // returns nothing.
    if (!m) return {};  // a bad pattern finds nothing
    if (*m) out.push_back(JoinPath(resultDir, entry));
  }
  return out;
}

std::string Host::ResultAddressOf(std::string_view network, std::string_view containerId) const {
  if (containerId.empty()) return "";
  for (const auto& file : resultFiles(network, containerId)) {
    auto doc = readJson(file);
    if (!doc) continue;
    const json& ips = member(member(*doc, "result"), "ips");
    if (!ips.is_array()) continue;
    for (const auto& ip : ips) {
      const json& a = member(ip, "address");
      if (!a.is_string()) continue;
      // Keeps the text before the first '/'. The first IPv4 address across the files, in byte
      // order, is returned as written.
      std::string addr(Cut(a.get<std::string>(), "/").before);
      auto parsed = ParseIP(addr);
      if (parsed && parsed->v4) return addr;
    }
  }
  return "";
}

std::string Host::MACOf(std::string_view network, std::string_view containerId) const {
  if (containerId.empty()) return "";
  for (const auto& file : resultFiles(network, containerId)) {
    auto doc = readJson(file);
    if (!doc) continue;
    const json& ifName = member(*doc, "ifName");
    // A missing ifName makes want "", so only an interface named "" could match.
    std::string want = ifName.is_string() ? ifName.get<std::string>() : "";
    const json& ifaces = member(member(*doc, "result"), "interfaces");
    if (!ifaces.is_array()) continue;
    for (const auto& i : ifaces) {
      const json& name = member(i, "name");
      const json& mac = member(i, "mac");
      if (name.is_string() && name.get<std::string>() == want && mac.is_string() &&
          !mac.get<std::string>().empty()) {
        return mac.get<std::string>();
      }
    }
  }
  return "";
}

bool Host::ReleaseAddress(std::string_view network, std::string_view address,
                          const IdTest& inUse) const {
  // Requiring an address keeps the joined path inside the network folder. An unreadable file, an
  // empty holder, or a holder inUse reports live all keep the lease.
  if (!ValidName(network) || !ParseIP(address)) return false;
  std::string path = JoinPath(leaseDir, network, address);
  auto content = ReadFile(path);
  if (!content) return false;
  std::string id = holderOf(*content);
  // An empty inUse counts every holder as gone.
  if (id.empty() || (inUse && inUse(id))) return false;
  return ::unlink(path.c_str()) == 0;
}

std::vector<std::string> Host::ReleaseOrphans(std::string_view network, const IdTest& inUse,
                                              Clock::Duration minAge) const {
  std::vector<std::string> released;
  if (!ValidName(network)) return released;
  std::string dir = JoinPath(leaseDir, network);
  // Read once, so every lease is aged against the same instant.
  auto now = clock->Now();
  for (const auto& entry : entries(dir)) {
    if (!ParseIP(entry)) continue;
    std::string path = JoinPath(dir, entry);
    struct stat st {};
    // lstat reads a symlink's own times, not its target's.
    if (::lstat(path.c_str(), &st) != 0) continue;
    auto mtime = Clock::SysTime(std::chrono::duration_cast<Clock::SysTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // Example: with minAge 120s, a lease modified 600s before now is considered, while one
    // modified 30s ago is skipped.
    if (now - mtime < minAge) continue;
    auto content = ReadFile(path);
    if (!content) continue;
    std::string id = holderOf(*content);
    if (id.empty() || (inUse && inUse(id))) continue;
    if (::unlink(path.c_str()) == 0) released.push_back(entry);
  }
  return released;
}

std::vector<std::string> Host::ReleaseFailedAdds(std::string_view network,
                                                 const IdTest& holder) const {
  std::vector<std::string> released;
  if (!ValidName(network)) return released;
  std::string dir = JoinPath(leaseDir, network);
  for (const auto& entry : entries(dir)) {
    if (!ParseIP(entry)) continue;
    std::string path = JoinPath(dir, entry);
    auto content = ReadFile(path);
    if (!content) continue;
    std::string id = holderOf(*content);
    // The holder test must report true, so an empty test releases nothing.
    if (id.empty() || !holder || !holder(id)) continue;
    // Any result file for the holder means its add succeeded, so the lease is kept.
    if (!resultFiles(network, id).empty()) continue;
    if (::unlink(path.c_str()) == 0) released.push_back(entry);
  }
  return released;
}

// Chooses among three messages: not defined here, DHCP with the bridge named, or an attach that
// should have assigned an address.
std::string Host::NoAddressReason(std::string_view network) const {
  std::string net(network);
  auto n = Get(network);
  if (!n) return "no address: " + net + " is attached but not defined on this host";
  if (n->dhcp) {
    return "no address: " + net + " takes addresses from a DHCP server and none answered on " +
           n->bridge;
  }
  return "no address: " + net + " should have assigned one, so attaching it failed";
}

}  // namespace quorl::hostnet
