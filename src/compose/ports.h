// Published port entries of a compose service ("8080:80", "127.0.0.1:53:53/udp",
// "[::1]:8443:443"). Pure text functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorl::compose {

// One published port: the host port (1-65535), the container port and the
// protocol ("tcp" unless the entry names another).
struct PortMap {
  int64_t Host = 0;
  int64_t Container = 0;
  std::string Proto = "tcp";
  bool operator==(const PortMap&) const = default;
};

// Splits a port entry (without protocol) into its host and container parts; a
// leading host address, bracketed IPv6 included, is dropped.
std::pair<std::string, std::string> SplitPortSpec(std::string_view spec);

// Reads one port entry; nullopt for ranges, names, empty parts and host ports
// outside 1-65535.
std::optional<PortMap> parsePort(std::string_view text);

}  // namespace quorl::compose
