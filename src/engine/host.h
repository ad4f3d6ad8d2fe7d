// The engine helpers that touch the host: whether the daemon runs inside a
// jail, and the reaping of the processes an interactive terminal started.
// Host commands go through a hostexec::Runner; the program paths are fields
// with the host's defaults so tests can point them at stand-ins.
// Safe from any thread.
#pragma once

#include <string>

#include "engine/platform.h"
#include "hostexec/runner.h"

namespace quorl::engine {

// True exactly when the host setting security.jail.jailed reads as 1; a
// failed read counts as not jailed. Where the system has no such setting
// natively, `sysctl -n security.jail.jailed` is asked through the runner.
bool Jailed(hostexec::Runner& runner = hostexec::Default());

// Where ReapShellByEnv finds the processes: `ps -e`, which appends each
// process's environment to its command line, where the host's ps does that;
// else the environ files of the process folder (procDir, "/proc").
struct ReapHost {
  std::string psPath = "/bin/ps";
  hostexec::Runner* runner = nullptr;  // null: hostexec::Default()
  std::string procDir = Host().psShowsEnvironment ? "" : "/proc";  // "": ask ps
};

// Kills (SIGKILL) every process whose environment holds the shell tag, inside
// the jail when one is named ("" = every process of the host; a host without
// jails has only its own processes), never the daemon itself. An empty tag
// runs nothing. A failing listing or signal is ignored.
void ReapShellByEnv(const std::string& tag, const std::string& jail,
                    const ReapHost& host = ReapHost{});

}  // namespace quorl::engine
