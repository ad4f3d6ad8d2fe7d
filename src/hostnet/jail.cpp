// The addresses a running jail has, asked of the jail tools.
#include "base/text.h"
#include "hostexec/runner.h"
#include "hostnet/hostnet.h"
#include "hostnet/ip.h"

namespace quorl::hostnet {

// Looks up the jail's id with jls, then lists its interfaces with ifconfig -j. From each line
// whose first field is "inet" it keeps the second field when that parses and is not loopback.
// Either command failing yields an empty list.
std::vector<std::string> Host::JailAddresses(const ContextPtr& ctx,
                                             const std::string& jail) const {
  std::vector<std::string> out;
  // An injected runner takes precedence over the default one.
  hostexec::Runner& r = runner ? *runner : hostexec::Default();
  auto jid = r.Output(ctx, "jls", {"-j", jail, "jid"});
  if (!jid.ok()) return out;
  // jls output ends in a newline, so the id is trimmed first.
  auto ifc = r.Output(ctx, "ifconfig", {"-j", std::string(TrimSpace(jid.data))});
  if (!ifc.ok()) return out;
  for (const auto& line : Split(ifc.data, "\n")) {
    auto f = Fields(line);
    if (f.size() < 2 || f[0] != "inet") continue;
    auto ip = ParseIP(f[1]);
    if (!ip || ip->Loopback()) continue;
    out.push_back(ip->String());
  }
  return out;
}

// The first address in ifconfig order, or "" when none.
std::string Host::JailAddress(const ContextPtr& ctx, const std::string& jail) const {
  auto all = JailAddresses(ctx, jail);
  return all.empty() ? "" : all.front();
}

}  // namespace quorl::hostnet
