/*
 * Builds the default host probes as closures over a command runner, a clock and an optional API
 * client, and turns podman's multiplexed log bodies into plain text. Each probe runs one host
 * command or one streamed request under its own time limit and turns any failure into "" or false.
 */
#include "engine/podman/probes.h"

#include "base/text.h"
#include "engine/podman/client.h"
#include "hostexec/runner.h"
#include "hostnet/hostnet.h"
#include "http/url.h"

namespace quorl::podman {
namespace {

constexpr std::size_t kLogTailLimit = 65536;

// A null ctx becomes the background context, so probes can be called without one.
ContextPtr bounded(const ContextPtr& ctx, std::chrono::seconds limit, Clock& clock) {
  return Context::WithTimeout(ctx ? ctx : Context::Background(), limit, clock);
}

}  // namespace

std::string demuxLogs(std::string_view body) {
  auto framed = [](std::string_view b) {
    // A header is a stream byte of 0 to 2 followed by three zero bytes; a body that does not start
    // this way is kept as plain text.
    return b.size() >= 8 && static_cast<unsigned char>(b[0]) <= 2 && b[1] == 0 && b[2] == 0 &&
           b[3] == 0;
  };
  if (!framed(body)) return std::string(body);
  std::string out;
  while (body.size() >= 8 && framed(body)) {
    // Bytes 4 to 7 hold the payload length, big-endian: 00 00 01 02 gives 258.
    std::size_t len = (std::size_t{static_cast<unsigned char>(body[4])} << 24) |
                      (std::size_t{static_cast<unsigned char>(body[5])} << 16) |
                      (std::size_t{static_cast<unsigned char>(body[6])} << 8) |
                      std::size_t{static_cast<unsigned char>(body[7])};
    body.remove_prefix(8);
    // A cut last frame yields what arrived; trailing bytes that do not form a header end the loop
    // and are dropped.
    std::size_t take = std::min(len, body.size());
    out.append(body.substr(0, take));
    body.remove_prefix(take);
  }
  return out;
}

Probes HostProbes(hostexec::Runner* runner, Clock& clock, const SocketClient* logClient) {
  hostexec::Runner* r = runner ? runner : &hostexec::Default();
  // The probes keep the clock and logClient by address, so both must outlive the returned Probes.
  Clock* c = &clock;
  Probes p;
  p.jailOf = [r, c](const ContextPtr& ctx, const std::string& id) -> std::string {
    auto out = r->Output(bounded(ctx, kJailProbeLimit, *c), "jls", {"-j", id, "jid"});
    if (!out.ok()) return "";
    return std::string(TrimSpace(out.data));
  };
  p.listening = [r, c](const ContextPtr& ctx, const std::string& jid, const std::string& proto,
                       std::int64_t port) {
    auto out = r->Output(bounded(ctx, kListenProbeLimit, *c), "sockstat",
                         {"-46", "-l", "-j", jid, "-P", proto, "-p", std::to_string(port)});
    // Trimmed output holding a newline has at least two lines: the header and one socket.
    return out.ok() && Contains(TrimSpace(out.data), "\n");
  };
  p.logTail = [c, logClient](const ContextPtr& ctx, const std::string& id) -> std::string {
    http::Query q;
    q.Set("stdout", "true");
    q.Set("stderr", "true");
    q.Set("tail", "12");
    std::string body;
    bool ok = true;
    const SocketClient& client = logClient ? *logClient : sharedClient();
    auto resp = client.Stream(
        bounded(ctx, kLogProbeLimit, *c), "GET", "containers/" + http::PathEscape(id) + "/logs",
        q,
        [&](const http::ClientResponse& head) -> quorl::Status {
          if (head.status != 200) {
            ok = false;
            return Fail("unexpected status");
          }
          return {};
        },
        [&](std::string_view data) -> quorl::Status {
          // Appends only up to the cap; reaching it returns a failure that ends the stream.
          body.append(data.substr(0, kLogTailLimit - body.size()));
          if (body.size() >= kLogTailLimit) return Fail("enough");
          return {};
        });
    // A non-200 answer or a failed stream gives "", unless the failure came from reaching the cap.
    if (!ok || (!resp && body.size() < kLogTailLimit)) return "";
    return demuxLogs(body);
  };
  p.jailAddresses = [r, c](const ContextPtr& ctx, const std::string& jail) {
    hostnet::Host host;
    host.runner = r;
    return host.JailAddresses(bounded(ctx, kAddressProbeLimit, *c), jail);
  };
  return p;
}

}  // namespace quorl::podman
