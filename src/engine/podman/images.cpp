// The images a stack's services name.
#include <algorithm>

#include "compose/project.h"
#include "engine/podman/backend.h"

namespace quorl::podman {

// Images come out in compose order with duplicates kept, so two services naming one image list it
// twice; updateWork removes the repeats itself before pulling. An empty services keeps every
// service.
std::vector<std::string> servicesImages(const compose::Project& project,
                                        const std::vector<std::string>& services) {
  std::vector<std::string> out;
  for (const auto& svc : project.Services) {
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
