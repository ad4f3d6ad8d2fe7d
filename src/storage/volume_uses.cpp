#include "storage/volume_uses.h"

#include "base/text.h"
#include "compose/mounts.h"

namespace quorl::storage {

std::map<std::string, std::vector<std::string>> StackVolumeUses(const stack::Manager& manager) {
  std::map<std::string, std::vector<std::string>> uses;
  auto list = manager.List();
  if (!list) return uses;
  for (const auto& listed : *list) {
    auto st = manager.Get(listed.name);
    if (!st) continue;
    for (const auto& v : compose::NamedVolumes(st->compose)) {
      uses[v].push_back(st->name);
      uses[ToLower(st->name) + "_" + v].push_back(st->name);
    }
  }
  return uses;
}

}  // namespace quorl::storage
