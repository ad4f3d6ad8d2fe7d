// Internal to the compose module: the readers that several public readers
// and the project reading share, over a document already parsed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "compose/env.h"
#include "compose/networks.h"
#include "compose/services.h"
#include "compose/tree.h"

namespace quorl::compose {

// ParseServices, ServiceAttachments and AttachedNetworks over d.
std::vector<Service> parseServicesIn(const Doc& d, const Env& env);
std::map<std::string, std::vector<Attachment>> serviceAttachmentsIn(const Doc& d);
std::optional<std::vector<Attachment>> attachedNetworksIn(const Doc& d);
// Project::Aliases and Project::NetworkNames over d.
std::map<std::string, std::map<std::string, std::vector<std::string>>> serviceAliasesIn(
    const Doc& d);
std::map<std::string, std::string> networkNamesIn(const Doc& d);

}  // namespace quorl::compose
