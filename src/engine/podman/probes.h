// Host probes the podman engine's health judgement uses: the jail of a
// container, whether something listens on a port inside it, the tail of a
// container's log and the addresses a jail has. They are function values so
// tests (and hosts without jails) can replace them; the defaults ask the host
// tools through the command runner and podman's API, each bounded by a few
// seconds under the caller's context. Probes never fail: a failure is "",
// false or an empty list. Any thread may call them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace quorl::hostexec {
class Runner;
}

namespace quorl::podman {

struct Probes {
  // `jls -j <container id> jid`, trimmed: the jail's id, "" when none.
  std::function<std::string(const ContextPtr& ctx, const std::string& containerId)> jailOf;
  // True when `sockstat -46 -l -j <jid> -P <proto> -p <port>` succeeds and
  // shows a socket below its header line.
  std::function<bool(const ContextPtr& ctx, const std::string& jid, const std::string& proto,
                     std::int64_t port)>
      listening;
  // The container's last 12 log lines (standard output and error), "".
  std::function<std::string(const ContextPtr& ctx, const std::string& containerId)> logTail;
  // The jail's non-loopback IPv4 addresses.
  std::function<std::vector<std::string>(const ContextPtr& ctx, const std::string& jail)>
      jailAddresses;
};

// How long each default probe may take.
inline constexpr std::chrono::seconds kJailProbeLimit{2};
inline constexpr std::chrono::seconds kListenProbeLimit{2};
inline constexpr std::chrono::seconds kAddressProbeLimit{3};
inline constexpr std::chrono::seconds kLogProbeLimit{5};

class SocketClient;

// The probes over the real host: commands through runner (null: the process
// runner), the log tail through logClient (null: the process-wide API
// client, sharedClient()); limits on clock.
Probes HostProbes(hostexec::Runner* runner = nullptr, Clock& clock = RealClock(),
                  const SocketClient* logClient = nullptr);

// The text of a libpod logs answer: podman's multiplexed frames (an 8-byte
// header naming the stream and the payload length, then the payload) joined;
// a body that is not framed is returned as it is; a cut last frame gives
// what arrived of it.
std::string demuxLogs(std::string_view body);

}  // namespace quorl::podman
