// appjail::DirectorEdits: the text edits of a stack's AppJail director file
// (appjail-director.yml) that the editor and the mounts routes ask for. Each
// takes a director text and returns a new one, or an error; none writes a
// file except SetDirectorResolv and EnsureNetTemplates, which write beside
// the stack's files. This build has no AppJail engine: every edit answers
// ErrNoAppjail, so a caller refuses a director stack before anything is
// written. The AppJail engine fills these bodies in place. Any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "compose/networks.h"

namespace quorl::appjail {

// "AppJail director files cannot be edited by this build: it has no AppJail
// engine" (kUnsupported).
Error ErrNoAppjail();

class DirectorEdits {
 public:
  virtual ~DirectorEdits() = default;

  // Every network and expose option removed from all services (mode none).
  virtual Result<std::string> DisableDirectorNetworks(std::string_view director);
  // Every director service name mapped to "host".
  virtual Result<std::map<std::string, std::string>> AllHost(std::string_view director);
  // The services' network modes ("host", "none", "bridge") applied.
  virtual Result<std::string> SetDirectorModes(std::string_view director,
                                               const std::map<std::string, std::string>& modes);
  // Every network option removed from the project and all services.
  virtual Result<std::string> ClearDirectorNetworks(std::string_view director);
  // The services put on the attachments' networks.
  virtual Result<std::string> SetDirectorNetworks(const ContextPtr& ctx, std::string_view director,
                                                  std::string_view stack,
                                                  const std::vector<compose::Attachment>& atts);
  // Services on an AppJail virtual network pointed at the jail DNS when it
  // is in use; writes the resolver files into stackDir.
  virtual Result<std::string> SetDirectorResolv(const ContextPtr& ctx, std::string_view director,
                                                std::string_view stackDir);
  // Sorted names of the services that build from the stack's own Makejail.
  virtual Result<std::vector<std::string>> ServicesWithoutMakejail(std::string_view director);
  // Writes the network variant of every template file the director names.
  virtual Status EnsureNetTemplates(std::string_view stackDir, std::string_view director);

  // The director-file mount edits (host folders only).
  virtual Result<std::string> AttachBindMount(std::string_view director, std::string_view service,
                                              std::string_view hostPath, std::string_view dest,
                                              const std::vector<std::string>& options);
  virtual Result<std::string> RemoveMount(std::string_view director, std::string_view service,
                                          std::string_view dest);
  virtual Result<std::string> SetMountOptions(std::string_view director, std::string_view service,
                                              std::string_view dest,
                                              const std::vector<std::string>& options);
};

}  // namespace quorl::appjail
