// `dovuva passwd`: the account tool. Sets the web interface's user name and
// password from the host's shell and signs every browser out, through the
// account store (whose file lock it shares with a running daemon). Runs in
// its own short-lived process on the main thread; the terminal and the
// password hashing are injectable for tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/store.h"
#include "base/error.h"
#include "base/io.h"

namespace quorl::auth {

// Where the tool asks for the password.
class PasswdTerminal {
 public:
  virtual ~PasswdTerminal() = default;
  // Whether standard input is a terminal.
  virtual bool IsTerminal() = 0;
  // Turns echo off, writes prompt to out, reads one line (without its line
  // end), turns echo back on and writes a newline. Echo goes off before the
  // prompt shows, so nothing typed after it is ever echoed.
  virtual Result<std::string> ReadHidden(Writer& out, std::string_view prompt) = 0;
};

// The process's standard input as the terminal.
PasswdTerminal& StdinTerminal();

// The tool with the arguments after "passwd": the real terminal and bcrypt
// at the account cost. A help request fails with the flag parser's help
// error (IsHelpRequested); flag errors and the usage go to out.
Status runPasswd(Reader& in, const std::vector<std::string>& args, Writer& out);

// The same with the terminal and hashing given.
Status runPasswdWith(Reader& in, const std::vector<std::string>& args, Writer& out,
                     PasswdTerminal& term, std::shared_ptr<PasswordHasher> hasher);

}  // namespace quorl::auth
