// The images a stack's services name.
#include <algorithm>

#include "compose/services.h"
#include "engine/podman/backend.h"
#include "stack/manager.h"

namespace quorl::podman {

std::vector<std::string> servicesImages(const stack::Stack& st,
                                        const std::vector<std::string>& services) {
  auto envMap = st.EnvMap();
  compose::Env env(envMap.begin(), envMap.end());
  std::vector<std::string> out;
  for (const auto& svc : compose::ParseServices(st.compose, env)) {
    if (svc.Image.empty()) continue;
    if (!services.empty() &&
        std::find(services.begin(), services.end(), svc.Name) == services.end()) {
      continue;
    }
    out.push_back(svc.Image);
  }
  return out;
}

}  // namespace quorl::podman
