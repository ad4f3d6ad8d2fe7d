// Which program listens on a host TCP port, for the free-ports answer.
// FreeBSD says it through sockstat; on Linux the kernel's own tables under
// /proc tell the same, so no tool is needed there. engine::Host() decides
// which way the running host is asked. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"

namespace quorl::hostexec {
class Runner;
}

namespace quorl::install {

// The program name of the first listening socket in sockstat's output (the
// second field of the line after the heading), "" when there is none.
std::string SockstatCommand(std::string_view output);

// The name (comm) of a process that holds a socket listening on the TCP
// port, from procRoot's net/tcp, net/tcp6 and <pid>/fd; "" when no socket
// listens there, its holder cannot be seen (another user's process) or ctx
// ends first.
std::string ProcListenerName(const std::string& procRoot, int port, const ContextPtr& ctx);

// The program listening on the port, "" when unknown. sockstat runs with a
// time limit of 2 s inside ctx.
std::string ListenerName(const ContextPtr& ctx, int port, hostexec::Runner& runner);

}  // namespace quorl::install
