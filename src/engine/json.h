// JSON forms of the engine contract's records (nlohmann/json). Keys, omitted
// members and null versus [] follow the API exactly. Both json and
// ordered_json are supported; ordered_json keeps the records' field order.
// from_json exists for the records that arrive in request bodies; it throws
// nlohmann::json::exception on a member of the wrong type (catch at the call).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "engine/records.h"

namespace quorl::engine {

#define QUORL_ENGINE_TO_JSON(T)                    \
  void to_json(nlohmann::json& j, const T& v);     \
  void to_json(nlohmann::ordered_json& j, const T& v);

QUORL_ENGINE_TO_JSON(Capabilities)
QUORL_ENGINE_TO_JSON(Port)
QUORL_ENGINE_TO_JSON(ContainerStatus)
QUORL_ENGINE_TO_JSON(StackStatus)
QUORL_ENGINE_TO_JSON(Network)
QUORL_ENGINE_TO_JSON(NetworkSpec)
QUORL_ENGINE_TO_JSON(ParentSetup)
QUORL_ENGINE_TO_JSON(ParentInterface)
QUORL_ENGINE_TO_JSON(NetworkKind)
QUORL_ENGINE_TO_JSON(NetworkParent)
QUORL_ENGINE_TO_JSON(Segment)
QUORL_ENGINE_TO_JSON(Volume)
QUORL_ENGINE_TO_JSON(VolumeSpec)
QUORL_ENGINE_TO_JSON(DiskRow)
QUORL_ENGINE_TO_JSON(PruneOptions)  // also PruneCapabilities
QUORL_ENGINE_TO_JSON(PruneReport)
QUORL_ENGINE_TO_JSON(Unmanaged)

#undef QUORL_ENGINE_TO_JSON

void from_json(const nlohmann::json& j, NetworkSpec& v);
void from_json(const nlohmann::json& j, VolumeSpec& v);
void from_json(const nlohmann::json& j, PruneOptions& v);

}  // namespace quorl::engine
