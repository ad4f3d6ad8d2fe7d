#include "compose/ports.h"

#include <vector>

namespace quorl::compose {

namespace {

std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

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
  auto parts = splitAll(spec, ':');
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
