// Edits that move services between networks: injection onto named networks
// with address pins, host and none modes, per-service modes, detaching back to
// the default network, and the ports set aside meanwhile. Text in, text out;
// every failure returns an error and leaves the caller's text as it was.
// Plain functions; any thread may call them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "compose/networks.h"

namespace quorl::compose {

// Puts services on the requested networks. Attachments naming a service apply
// to it (a scoped request); otherwise every service gets every network and the
// pins go to one service: the only one, or the one that publishes ports.
// Declares networks the document does not define (external: true; default:
// {} for "bridge"). IPv4, IPv6 and MAC pins are checked before parsing.
Result<std::string> InjectNetworks(std::string_view compose,
                                   const std::vector<Attachment>& attachments);

// Pins the service's IPv4 address (or MAC) on a network it is on (compose
// naming: "default" for the default network). A pin that exists already is
// kept and the text returned unchanged. Addresses are checked first.
Result<std::string> PinAddress(std::string_view compose, std::string_view service,
                               std::string_view network, std::string_view ipv4);
Result<std::string> PinMAC(std::string_view compose, std::string_view service,
                           std::string_view network, std::string_view mac);

// Every service onto the host's network / onto no network; named networks and
// ports are set aside so that they can be restored.
Result<std::string> HostNetwork(std::string_view compose);
Result<std::string> DisableNetwork(std::string_view compose);

// Gives each named service a mode: "host", "none", or "bridge"/"" for the
// default network. Services not named are untouched.
Result<std::string> SetServiceModes(std::string_view compose,
                                    const std::map<std::string, std::string>& modes);

// Brings every service back to the default network (own networks kept) and
// removes the top-level definitions of external networks no service uses.
Result<std::string> DetachNetworks(std::string_view compose);

// Gives a service that publishes nothing the port "port:port" to publish when
// it returns to the default network; otherwise the text comes back unchanged.
Result<std::string> SeedPublished(std::string_view compose, std::string_view service,
                                  std::string_view port);

// Publishes again the ports set aside for the named services; the text comes
// back byte for byte when there was nothing to restore.
Result<std::string> RepublishPorts(std::string_view compose,
                                   const std::vector<std::string>& services);

}  // namespace quorl::compose
