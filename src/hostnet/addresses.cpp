// Address parsing, subnet tests and the matching of a container's addresses
// to its networks.
#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>
#include <set>

#include "base/text.h"
#include "hostnet/hostnet.h"
#include "hostnet/ip.h"

namespace quorl::hostnet {

// Tries IPv4 text first, then IPv6. IPv6 text with a zone suffix ("%...") is refused. An
// IPv4-mapped address (::ffff:a.b.c.d) is stored as its 4-byte IPv4 form with v4 set, so subnet
// tests treat it as IPv4.
std::optional<IP> ParseIP(std::string_view s) {
  std::string text(s);
  IP ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  std::array<unsigned char, 16> b{};
  if (text.find('%') == std::string::npos && inet_pton(AF_INET6, text.c_str(), b.data()) == 1) {
    // The first 12 bytes of every IPv4-mapped IPv6 address.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b.data(), kMapped, 12) == 0) {
      ip.v4 = true;
      std::memcpy(ip.bytes.data(), b.data() + 12, 4);
      return ip;
    }
    ip.v4 = false;
    ip.bytes = b;
    return ip;
  }
  return std::nullopt;
}

std::string IP::String() const {
  // The zeroed buffer makes a failed inet_ntop yield "".
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

bool IP::Loopback() const { return v4 ? bytes[0] == 127 : *this == *ParseIP("::1"); }

bool InSubnet(std::string_view address, std::string_view cidr) {
  auto ip = ParseIP(address);
  auto cut = Cut(cidr, "/");
  if (!ip || !cut.found) return false;
  auto net = ParseIP(cut.before);
  // The prefix must be non-empty and digits only, so "/+8" and "/ 8" are refused.
  if (!net || cut.after.empty() ||
      cut.after.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  // An IPv4 network must be written as IPv4 for a /0-/32 prefix.
  bool netV4 = net->v4 && cut.before.find(':') == std::string_view::npos;
  auto bits = ParseInt(cut.after);
  int max = netV4 ? 32 : 128;
  if (!bits || *bits > max) return false;
  if (netV4 != ip->v4) return false;
  int n = static_cast<int>(*bits);
  std::size_t len = ip->v4 ? 4 : 16;
  // Compares whole bytes, then the leftover high bits. For /20: bytes 0 and 1 use mask 0xff, byte
  // 2 uses 0xf0, then n drops to 0. A /0 compares nothing and matches.
  for (std::size_t i = 0; i < len && n > 0; ++i, n -= 8) {
    unsigned char mask = n >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - n));
    if ((ip->bytes[i] & mask) != (net->bytes[i] & mask)) return false;
  }
  return true;
}

void MatchAddresses(const std::vector<std::string>& addresses,
                    const std::vector<std::string>& networks,
                    std::map<std::string, std::string>& known,
                    const std::function<std::string(const std::string&)>& subnetOf) {
  // Addresses already in known are never handed out again.
  std::set<std::string> used;
  for (const auto& [_, addr] : known) used.insert(addr);
  std::map<std::string, std::string> subnets;
  for (const auto& n : networks) {
    // subnetOf runs once per distinct network; an empty subnetOf leaves every subnet "".
    if (!subnets.contains(n)) subnets[n] = subnetOf ? subnetOf(n) : "";
  }
  // First pass: each network takes an address inside its own subnet.
  for (const auto& n : networks) {
    if (known.contains(n) || subnets[n].empty()) continue;
    for (const auto& a : addresses) {
      if (!used.contains(a) && InSubnet(a, subnets[n])) {
        known[n] = a;
        used.insert(a);
        break;
      }
    }
  }
  // Second pass: an address no other listed network's subnet claims.
  for (const auto& n : networks) {
    if (known.contains(n)) continue;
    for (const auto& a : addresses) {
      if (used.contains(a)) continue;
      bool claimed = false;
      for (const auto& other : networks) {
        if (other != n && !subnets[other].empty() && InSubnet(a, subnets[other])) {
          claimed = true;
          break;
        }
      }
      if (!claimed) {
        known[n] = a;
        used.insert(a);
        break;
      }
    }
  }
}

}  // namespace quorl::hostnet
