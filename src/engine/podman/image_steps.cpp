// The image steps of a bring-up: the platform refusal and the pull of what
// the stack lacks.
#include "engine/podman/image_steps.h"

#include <fmt/format.h>

#include "compose/project.h"
#include "engine/platform.h"
#include "engine/podman/backend.h"
#include "engine/podman/labels.h"
#include "engine/podman/output.h"
#include "stack/stack.h"

namespace quorl::podman {

// The platform comes from known when known holds the image, otherwise from a fresh inspect. An
// inspect error, an image podman lacks ("") and a platform equal to the host's all produce no
// line.
std::vector<std::string> wrongPlatform(const Backend& b, const ContextPtr& ctx,
                                       const compose::Project& project,
                                       const std::vector<std::string>& services,
                                       const ImagePlatforms* known) {
  std::vector<std::string> lines;
  const std::string& host = engine::HostPlatform();
  for (const auto& svc : project.Services) {
    if (!keptByServices(svc.Name, services) || svc.Image.empty()) continue;
    // With known null the iterator is default-built and never read, because both uses test known
    // first.
    auto it = known ? known->find(svc.Image) : ImagePlatforms::const_iterator();
    auto p = known && it != known->end() ? Result<std::string>(it->second)
                                         : ImagePlatform(b, ctx, svc.Image);
    if (!p || p->empty() || *p == host) continue;
    lines.push_back(
        fmt::format("[error] {}: {} is built for {}; this host is {}, so it cannot run here",
                    svc.Name, svc.Image, *p, host));
  }
  return lines;
}

// Built services are skipped. Only an image whose inspect succeeded and returned "" is queued for
// a pull. An inspect error leaves the image neither pulled nor recorded in known.
quorl::Status pullMissing(const Backend& b, const ContextPtr& ctx, Writer& w,
                          const stack::Stack& st, const compose::Project& project,
                          const std::vector<std::string>& services, ImagePlatforms* known) {
  std::vector<std::string> images;
  for (const auto& svc : project.Services) {
    if (!keptByServices(svc.Name, services) || svc.Image.empty() || svc.Built) continue;
    auto p = ImagePlatform(b, ctx, svc.Image);
    if (p && p->empty()) images.push_back(svc.Image);
    if (p && !p->empty() && known) known->emplace(svc.Image, *p);
  }
  // The space check covers the whole list before any pull starts. If it fails, the call returns
  // before anything is pulled.
  QUORL_RETURN_IF_ERROR(b.checkPullSpace(ctx, w, images, true));
  for (const auto& image : images) {
    // Each pull's output goes to w and to tail together, so a failure can be worded from that
    // pull's own last output.
    LastBytes tail;
    TeeWriter tee({&w, &tail});
    auto pulled = b.pullNoticed(ctx, tee, st.dir, image);
    if (!pulled) {
      (void)w.Write(
          fmt::format("\n[error] {}\n", pullFailure(tail.String(), image, &pulled.error())));
      // The images after a failed one are not pulled.
      return pulled;
    }
  }
  return {};
}

// pullError's wording wins when it recognises the output. Otherwise the sentence names the image
// and the command error drawn from tail and err.
std::string pullFailure(std::string_view tail, const std::string& image, const Error* err) {
  auto worded = pullError(tail);
  if (!worded.empty()) return worded;
  return "the image " + image + " could not be downloaded: " + commandError(tail, err);
}

}  // namespace quorl::podman
