// SMB credentials of the podman engine: the managed block of the host's SMB
// client configuration (nsmb.conf), where each server and user of an SMB
// volume gets its section with the password in the scrambled form of the
// host tool `smbutil crypt`. Text before and after the block belongs to the
// administrator and is kept. Stores are serialised by one process-wide lock,
// so any thread may call any of these.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "hostexec/runner.h"

namespace quorl::podman {

inline constexpr char kNsmbConf[] = "/etc/nsmb.conf";

// The password's scrambled form ("$$1..."), or the failure to make it.
using Scrambler = std::function<Result<std::string>(const std::string& password)>;

// `smbutil crypt` with the password on its standard input (never on its
// command line, where the process table would show it), 5 s at most. The
// tool reads a password it is not given from its terminal, or from its
// standard input when it has no terminal, as a service has not. Runner null:
// hostexec::Default().
Scrambler SmbutilScrambler(hostexec::Runner* runner = nullptr, Clock& clock = RealClock());

// "SERVER:USER": the section name of a server and user.
std::string nsmbSection(std::string_view server, std::string_view user);

// Refuses a server or user name that could not be a section name.
Status checkSMBIdentity(std::string_view server, std::string_view user);

// The managed block of one nsmb.conf file.
class NsmbConf {
 public:
  NsmbConf(std::string path, Scrambler scramble);

  // Checks the names and the password; stores a password that is given;
  // with none, needs nothing for "guest" and otherwise a stored section.
  Status ensureSMBCredentials(const std::string& server, const std::string& user,
                              const std::string& password) const;
  // The file holds the section "[SERVER:USER]" anywhere (false for invalid
  // names and an unreadable file).
  bool hasSMBCredentials(const std::string& server, const std::string& user) const;
  // Scrambles the password, then rewrites the file with this server's and
  // user's sections at the end of the block, replacing earlier ones. A failed
  // store leaves the file as it was.
  Status writeNsmbSection(const std::string& server, const std::string& user,
                          const std::string& password) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Scrambler scramble_;
};

// The whole new text of the file after storing a section (the scrambled
// password given): the administrator's text kept, earlier sections of the
// server and of this server and user dropped from the block, the new ones at
// its end.
std::string withNsmbSection(std::string_view file, std::string_view server, std::string_view user,
                            std::string_view scrambled);

}  // namespace quorl::podman
