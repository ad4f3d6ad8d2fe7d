// The least of the command-line client that the process entry needs, until
// it is built here in its place: the mode choice is final, the client itself
// answers "not built yet". (The account tool is passwd_tool.h.)
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace quorl::daemon {

// True when the program's base name is "quorl" or the first argument is one
// of the client's command names. args includes the program name.
bool isCLIInvocation(const std::vector<std::string>& args);

// Runs the client; returns the exit status (1 after "quorl: %v\n").
int runCLI(Reader& in, const std::vector<std::string>& args, Writer& out, Writer& err);

}  // namespace quorl::daemon
