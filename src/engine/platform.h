// The platform of the host ("os/arch" as image manifests name it), derived
// once from the running system: "freebsd/amd64" on the production host,
// "linux/amd64" on the Debian machines the end-to-end tests run on.
#pragma once

#include <string>

namespace quorl::engine {

const std::string& HostPlatform();

}  // namespace quorl::engine
