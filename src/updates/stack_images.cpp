/*
 * Reads and writes one service's image, preferring the compose text and turning to the Director
 * for director services. NoDirector refuses every director edit with kUnsupported but lets stacks
 * without director text through.
 */
#include "updates/stack_images.h"

#include "base/text.h"
#include "compose/retag.h"

namespace quorl::updates {

namespace {

constexpr std::string_view kNoDirectorEdits =
    "AppJail director files cannot be edited: the AppJail engine is not part of this build";

}  // namespace

Result<std::string> NoDirector::SetImage(std::string_view, std::string_view, std::string_view,
                                         std::string_view) {
  return Fail(std::string(kNoDirectorEdits), ErrorKind::kUnsupported);
}

quorl::Status NoDirector::FollowCompose(stack::Stack& st, const std::vector<std::string>&) {
  // With blank director text there is nothing to follow, so compose edits still succeed.
  if (TrimSpace(st.director).empty()) return Ok();
  return Fail(std::string(kNoDirectorEdits), ErrorKind::kUnsupported);
}

std::string ServiceImage(Director& director, const stack::Stack& st, std::string_view service) {
  if (auto image = compose::ComposeImage(st.compose, service); !image.empty()) return image;
  return director.Image(st, service);
}

quorl::Status SetServiceImage(Director& director, stack::Stack& st, std::string_view service,
                              std::string_view image) {
  if (!compose::ComposeImage(st.compose, service).empty()) {
    auto text = compose::SetServiceImage(st.compose, service, image);
    if (!text) return Fail(text.error());
    st.compose = std::move(*text);
    // st.compose is already replaced by the time FollowCompose reports an error.
    return director.FollowCompose(st, {std::string(service)});
  }
  if (!TrimSpace(st.director).empty()) {
    // The director also receives the stack's Makejail repository, which is "" when there is none.
    auto text = director.SetImage(st.director, service, image, director.MakejailRepo(st));
    if (!text) return Fail(text.error());
    st.director = std::move(*text);
    return Ok();
  }
  // When there is neither a compose image nor director text, the service is reported missing.
  return Failf("no service {}", Quote(service));
}

}  // namespace quorl::updates
