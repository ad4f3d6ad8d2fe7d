// One parse of a compose document for all the readings an operation needs.
#include "compose/project.h"

#include <fmt/format.h>

#include "compose/doc_readers.h"
#include "compose/tree.h"

namespace quorl::compose {

// Names come out in the order ParseServices stored the services.
std::vector<std::string> Project::ServiceNames() const {
  std::vector<std::string> out;
  out.reserve(Services.size());
  for (const auto& s : Services) out.push_back(s.Name);
  return out;
}

Project ReadProject(std::string_view compose, const Env& env) {
  Project p;
  auto d = readCompose(compose);
  // A text that readCompose refuses leaves every field at its default.
  if (!d) return p;
  p.Services = parseServicesIn(*d, env);
  p.Attachments = serviceAttachmentsIn(*d);
  p.Shared = attachedNetworksIn(*d);
  p.Aliases = serviceAliasesIn(*d);
  p.NetworkNames = networkNamesIn(*d);
  return p;
}

// The document's own engine name wins. Otherwise, for example, ("front", "shop") gives
// "shop_front" and ("bridge", "shop") gives "shop_default".
std::string Project::EngineNetwork(std::string_view network, std::string_view project) const {
  if (auto it = NetworkNames.find(std::string(network)); it != NetworkNames.end()) {
    return it->second;
  }
  return fmt::format("{}_{}", project, network == "bridge" ? "default" : network);
}

}  // namespace quorl::compose
