// The least of the command-line client and the account tool that the process
// entry needs, until they are built here in their place: the mode choice is
// final, the tools themselves answer "not built yet".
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

// The account tool with the arguments after "passwd".
Status runPasswd(Reader& in, const std::vector<std::string>& args, Writer& out);

}  // namespace quorl::daemon
