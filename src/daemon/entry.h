// The process entry: chooses the mode (account tool, command-line client,
// daemon), parses the daemon's flags and writes every flag value back into
// its QUORL_* environment variable, so later code reads its configuration
// from the environment only. Called once, from main, on the main thread.
#pragma once

#include <string>
#include <vector>

#include "base/flags.h"
#include "base/io.h"

namespace quorl::daemon {

// What the daemon's flags hold after parsing.
struct DaemonFlags {
  std::string listen, stacksDir, storageBase, engine, podmanSocket, hostAddr, catalogURL,
      allowedHosts, auth, trustedProxy;
  bool version = false;
  bool v = false;
};

// Defines the daemon's flags on fs, defaults taken from the environment now
// (listen ":3567" and stacks-dir "/var/db/quorl/stacks" when theirs is empty),
// and installs the usage text printed to err.
void defineDaemonFlags(FlagSet& fs, DaemonFlags& flags, Writer& err);

// Writes the ten string flags into their variables, in table order, also
// when empty.
void writeBackFlags(const DaemonFlags& flags);

// Runs the process: args holds the program name first. Returns the exit
// status; the daemon mode returns only when start-up failed or it stopped.
int Main(const std::vector<std::string>& args, Reader& in, Writer& out, Writer& err);

}  // namespace quorl::daemon
