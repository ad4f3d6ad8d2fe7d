/*
 * Saves what each running service ran into the stack's state record before an update, and rebuilds
 * image text from those entries later. RecordRollback gathers the running images and the compose
 * text, then applies WithRollbackTargets inside Manager::UpdateState. RollbackTarget and
 * UnpinReplacement read the saved entries afterwards.
 */
#include "updates/rollback.h"

#include <algorithm>

#include "base/log.h"
#include "compose/images.h"

namespace quorl::updates {

std::optional<stack::State> WithRollbackTargets(
    std::optional<stack::State> current, const std::vector<engine::RunningImage>& running,
    const std::map<std::string, std::string>& composeImages,
    const std::vector<std::string>& services, const std::string& now) {
  if (!current) return std::nullopt;
  // Existing entries are protected only when the last failure's action was update.
  bool afterFailedUpdate = current->last_failure && current->last_failure->action == "update";
  for (const auto& img : running) {
    if (img.digest.empty() || img.ref.empty()) continue;
    if (!services.empty() &&
        std::find(services.begin(), services.end(), img.service) == services.end()) {
      continue;
    }
    // After a failed update, the existing entry still names the image from before it; overwriting
    // it would replace that with what runs now.
    if (afterFailedUpdate && current->rollback.contains(img.service)) continue;
    auto ci = composeImages.find(img.service);
    // Each entry holds the service's compose text (empty when compose lists none), the running
    // reference, its digest and the time.
    current->rollback[img.service] = {ci == composeImages.end() ? "" : ci->second, img.ref,
                                      img.digest, now};
  }
  return current;
}

void RecordRollback(const ContextPtr& ctx, stack::Manager& manager, engine::Backend& backend,
                    const stack::Stack& st, const std::vector<std::string>& services,
                    const std::string& now) {
  // Engines that cannot pin services get no record.
  if (!backend.Capabilities().pinServices) return;
  auto running = backend.RunningImages(ctx, st);
  if (!running || running->empty()) return;
  std::map<std::string, std::string> composeImages;
  if (auto list = compose::ServiceImageList(st.compose)) {
    // try_emplace keeps the first image listed for a service.
    for (const auto& si : *list) composeImages.try_emplace(si.Service, si.Image);
  }
  auto s = manager.UpdateState(st.name, [&](std::optional<stack::State> current) {
    return WithRollbackTargets(std::move(current), *running, composeImages, services, now);
  });
  if (!s) Logf("rollback record for {}: {}", st.name, s.error());
}

std::string RollbackTarget(const stack::RollbackImage& entry) {
  std::string_view ref = entry.ref;
  // For example, ref app:1.0@sha256:a with digest sha256:b gives app:1.0@sha256:b, and a ref
  // without "@" is used whole.
  if (auto at = ref.rfind('@'); at != std::string_view::npos) ref = ref.substr(0, at);
  return std::string(ref) + "@" + entry.digest;
}

std::string UnpinReplacement(std::string_view base, const stack::RollbackImage* entry,
                             const compose::Env& env) {
  // app:${TAG} is given back for base app:1.0 only while TAG is 1.0 in env; otherwise base stays.
  if (entry && !entry->compose.empty() && compose::ExpandEnv(entry->compose, env) == base) {
    return entry->compose;
  }
  return std::string(base);
}

}  // namespace quorl::updates
