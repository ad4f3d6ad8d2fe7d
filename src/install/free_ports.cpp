#include "install/free_ports.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/clock.h"
#include "base/text.h"

namespace quorl::install {

namespace {

constexpr std::chrono::milliseconds kProbeLimit(300);

struct Spec {
  int port = 0;
  std::string proto;
  std::string key;
};

std::optional<Spec> parseSpec(std::string_view text) {
  auto [portText, proto, _] = Cut(TrimSpace(text), "/");
  std::string protocol = proto.empty() ? "tcp" : std::string(proto);
  if (protocol != "tcp" && protocol != "udp") return std::nullopt;
  if (portText.empty() ||
      !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto port = ParseInt(portText);
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  int p = static_cast<int>(*port);
  return Spec{p, protocol, fmt::format("{}/{}", p, protocol)};
}

// The probes and look-ups of one check, all inside its context.
class Check {
 public:
  Check(const ContextPtr& ctx, const PortHolders& h) : ctx_(ctx), h_(h) {}

  // Whether the time ran out: from then on nothing more is learned.
  bool over() const { return over_; }

  // Who holds the port, "" when it is free; nullopt when the time ran out.
  // withName looks up the listening program (only asked ports need it).
  std::optional<std::string> heldBy(int port, const std::string& proto, bool withName) {
    std::string key = fmt::format("{}/{}", port, proto);
    if (auto it = h_.containers.find(key); it != h_.containers.end()) {
      return "container " + it->second;
    }
    if (auto it = h_.stacks.find(key); it != h_.stacks.end()) return it->second;
    if (proto != "tcp" || !h_.listens) return "";
    auto limit = probeLimit();
    if (!limit) return std::nullopt;
    if (!h_.listens(port, *limit)) return "";
    if (!withName) return "a program on this host";
    std::string name = h_.listenerName && !ctx_->Done() ? h_.listenerName(ctx_, port) : "";
    return name.empty() ? "a program on this host" : name + " on this host";
  }

 private:
  // The time a probe may take now: its own limit, or what is left of the
  // check's; nothing when the check is over.
  std::optional<std::chrono::milliseconds> probeLimit() {
    if (ctx_->Done()) {
      over_ = true;
      return std::nullopt;
    }
    std::chrono::milliseconds limit = kProbeLimit;
    if (auto deadline = ctx_->Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - RealClock().Steady());
      if (left <= std::chrono::milliseconds(0)) {
        over_ = true;
        return std::nullopt;
      }
      limit = std::min(limit, left);
    }
    return limit;
  }

  const ContextPtr& ctx_;
  const PortHolders& h_;
  bool over_ = false;
};

}  // namespace

FreePorts CheckFreePorts(const ContextPtr& ctx, const std::vector<std::string>& specs,
                         const PortHolders& holders) {
  std::vector<Spec> kept;
  std::set<std::string> asked;
  for (const auto& text : specs) {
    if (kept.size() == kMaxPortsPerCheck) break;
    auto spec = parseSpec(text);
    if (!spec || !asked.insert(spec->key).second) continue;
    kept.push_back(std::move(*spec));
  }

  FreePorts out;
  Check check(ctx, holders);
  for (const Spec& s : kept) {
    std::optional<std::string> held = check.heldBy(s.port, s.proto, true);
    if (!held) break;
    if (held->empty()) continue;
    PortView view{*held, 0};
    for (int p = s.port + 1; p <= 65535 && p < s.port + kFreePortSearch; ++p) {
      std::string key = fmt::format("{}/{}", p, s.proto);
      if (asked.contains(key)) continue;
      std::optional<std::string> other = check.heldBy(p, s.proto, false);
      if (!other) break;
      if (other->empty()) {
        asked.insert(key);
        view.free = p;
        break;
      }
    }
    out[s.key] = std::move(view);
    if (check.over()) break;
  }
  return out;
}

}  // namespace quorl::install
