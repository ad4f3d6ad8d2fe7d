#include "compose/ports.h"

#include <vector>

#include "base/text.h"

namespace quorl::compose {

namespace {

// A base-10 number of digits only, nullopt when it is anything else or too long.
std::optional<int64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::pair<std::string, std::string> SplitPortSpec(std::string_view spec) {
  if (spec.starts_with("[")) {
    if (auto pos = spec.find("]:"); pos != std::string_view::npos) spec = spec.substr(pos + 2);
  }
  auto parts = Split(spec, ":");
  if (parts.size() == 1) return {std::string(parts[0]), std::string(parts[0])};
  if (parts.size() == 2) return {std::string(parts[0]), std::string(parts[1])};
  return {std::string(parts[parts.size() - 2]), std::string(parts.back())};
}

std::optional<PortMap> parsePort(std::string_view text) {
  PortMap pm;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    pm.Proto = std::string(text.substr(slash + 1));
    text = text.substr(0, slash);
  }
  auto [host, container] = SplitPortSpec(text);
  auto h = decimal(host);
  auto c = decimal(container);
  if (!h || !c) return std::nullopt;
  // Port numbers are 16 bits; podman refuses anything larger at bring-up.
  if (*h < 1 || *h > 65535) return std::nullopt;
  pm.Host = *h;
  pm.Container = *c;
  return pm;
}

}  // namespace quorl::compose
