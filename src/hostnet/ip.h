// IP address parsing shared by the host network readers (internal).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quorl::hostnet {

struct IP {
  bool v4 = false;
  std::array<unsigned char, 16> bytes{};  // the first 4 for IPv4
  std::string String() const;             // canonical text form
  bool Loopback() const;
  friend bool operator==(const IP&, const IP&) = default;
};

// An IPv4 or IPv6 address (no zone); IPv4-mapped IPv6 forms become IPv4.
std::optional<IP> ParseIP(std::string_view s);

}  // namespace quorl::hostnet
