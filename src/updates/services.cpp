/*
 * Lists a stack's services for the update check and validates requested service names. ServicesOf
 * pairs compose images with the running digests and turns to the director only when compose gives
 * none. KnownServices checks names against compose first and the engine second.
 */
#include "updates/services.h"

#include <map>
#include <optional>
#include <set>

#include "base/text.h"
#include "compose/services.h"

namespace quorl::updates {

std::vector<Service> ServicesOf(const ContextPtr& ctx, const stack::Stack& st,
                                engine::Backend& backend, Director& director) {
  std::map<std::string, std::string> running;
  if (auto images = backend.RunningImages(ctx, st)) {
    // The first digest listed for a service wins.
    for (const auto& img : *images) running.try_emplace(img.service, img.digest);
  }
  std::vector<Service> out;
  for (const auto& s : compose::ParseServices(st.compose, st.EnvMap())) {
    if (s.Image.empty()) continue;
    // A service with no running container gets an empty digest.
    out.push_back({s.Name, s.Image, running[s.Name], {}});
  }
  // Director services are looked up only when compose gave no image and the director text is not
  // blank; the names come from the running containers.
  if (!out.empty() || TrimSpace(st.director).empty()) return out;
  // An AppJail stack: its director services, as far as the director knows them.
  for (const auto& [name, digest] : running) {
    if (auto image = director.Image(st, name); !image.empty()) {
      out.push_back({name, image, digest, {}});
    }
  }
  return out;
}

quorl::Status KnownServices(const stack::Stack& st, const std::vector<std::string>& names,
                            const std::function<std::vector<std::string>()>& engineServices) {
  std::set<std::string> composeNames;
  for (const auto& s : compose::ParseServices(st.compose, st.EnvMap())) {
    if (!s.Image.empty()) composeNames.insert(s.Name);
  }
  // Filled on the first name missing from compose, then reused for the remaining names.
  std::optional<std::set<std::string>> engineNames;
  for (const auto& n : names) {
    if (composeNames.contains(n)) continue;
    if (!engineNames) {
      // A null engineServices counts as no engine services.
      auto k = engineServices ? engineServices() : std::vector<std::string>{};
      engineNames.emplace(k.begin(), k.end());
    }
    if (!engineNames->contains(n)) return Failf("{} has no service {}", st.name, Quote(n));
  }
  return Ok();
}

}  // namespace quorl::updates
