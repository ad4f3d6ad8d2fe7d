// Image reference texts taken apart by position.
#include "compose/images.h"

namespace quorl::compose {

namespace {

std::string_view withoutDigest(std::string_view image) {
  auto at = image.rfind('@');
  return at == std::string_view::npos ? image : image.substr(0, at);
}

// Position of the tag's ":" in a reference without digest, or npos.
size_t tagColon(std::string_view ref) {
  // A tag written as a variable with an operator (app:${TAG:-1.2}) holds a
  // ":" of its own; the tag starts at the ":${".
  if (auto var = ref.find(":${"); var != std::string_view::npos && ref.ends_with('}')) {
    auto slash = ref.rfind('/');
    if (slash == std::string_view::npos || var > slash) return var;
  }
  auto colon = ref.rfind(':');
  if (colon == std::string_view::npos) return colon;
  auto slash = ref.rfind('/');
  if (slash != std::string_view::npos && slash > colon) return std::string_view::npos;
  return colon;
}

constexpr std::string_view kMakerRegistry = "ghcr.io/corvantine/";

}  // namespace

std::string ImageTag(std::string_view image) {
  auto ref = withoutDigest(image);
  auto colon = tagColon(ref);
  return colon == std::string_view::npos ? std::string() : std::string(ref.substr(colon + 1));
}

std::string imageRepo(std::string_view image) {
  auto ref = withoutDigest(image);
  auto colon = tagColon(ref);
  return std::string(colon == std::string_view::npos ? ref : ref.substr(0, colon));
}

std::optional<std::string> ImageTagVar(std::string_view image) {
  auto ref = withoutDigest(image);
  auto start = ref.find(":${");
  if (start == std::string_view::npos) return std::nullopt;
  auto slash = ref.rfind('/');
  if (slash != std::string_view::npos && start < slash) return std::nullopt;
  if (!ref.ends_with('}')) return std::nullopt;
  auto inner = ref.substr(start + 3, ref.size() - 1 - (start + 3));
  auto cut = inner.find_first_of(":-?+");
  if (cut != std::string_view::npos) inner = inner.substr(0, cut);
  if (inner.empty()) return std::nullopt;
  return std::string(inner);
}

bool CorvantineImage(std::string_view image) { return image.starts_with(kMakerRegistry); }

}  // namespace quorl::compose
