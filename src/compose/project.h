// A compose document read once for an operation that needs several readings
// of it (a bring-up asks for the services, their images and their networks
// at several steps): the document is parsed one time and every reading comes
// from that tree. A plain value; any thread may read it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compose/env.h"
#include "compose/networks.h"
#include "compose/services.h"

namespace quorl::compose {

struct Project {
  // ParseServices of the document with the environment given.
  std::vector<Service> Services;
  // ServiceAttachments of the document.
  std::map<std::string, std::vector<Attachment>> Attachments;
  // AttachedNetworks of the document.
  std::optional<std::vector<Attachment>> Shared;
  // Each service's aliases on its networks, as its networks mapping lists
  // them: service -> network (system naming) -> aliases.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> Aliases;
  // The names the document gives its networks on the engine, by system
  // naming: a definition's `name:` (an external one's own name first), else
  // the key of a network declared external. Own networks without a name of
  // their own are absent.
  std::map<std::string, std::string> NetworkNames;

  // The name the engine knows the document's network by in compose project
  // `project`: its name above, else "<project>_<key>" ("<project>_default"
  // for "bridge").
  std::string EngineNetwork(std::string_view network, std::string_view project) const;

  // The services' names in document order.
  std::vector<std::string> ServiceNames() const;
};

// Reads the document once. Never fails: a text that does not parse gives an
// empty project, as each reader alone gives nothing.
Project ReadProject(std::string_view compose, const Env& env = {});

}  // namespace quorl::compose
