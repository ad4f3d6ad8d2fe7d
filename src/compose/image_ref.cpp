// Image reference texts taken apart by position. A reference that is one
// variable with a default (${IMAGE:-app:1.2}) is taken apart inside the
// braces: its tag is the default's, and its repository the same variable
// around the default's repository.
#include "compose/image_ref.h"

#include <cctype>

#include "compose/images.h"

namespace quorl::compose {

std::optional<VariableImage> WholeVariable(std::string_view image) {
  auto nameChar = [](char c, bool first) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' ||
           (!first && std::isdigit(static_cast<unsigned char>(c)));
  };
  if (image.size() < 2 || image[0] != '$') return std::nullopt;
  VariableImage v;
  if (image[1] != '{') {
    for (std::size_t i = 1; i < image.size(); ++i) {
      if (!nameChar(image[i], i == 1)) return std::nullopt;
    }
    v.name = std::string(image.substr(1));
    return v;
  }
  std::size_t i = 2;
  while (i < image.size() && nameChar(image[i], i == 2)) ++i;
  if (i == 2 || i >= image.size()) return std::nullopt;
  v.name = std::string(image.substr(2, i - 2));
  // The brace that closes this reference must be the last character.
  int depth = 1;
  std::size_t close = std::string_view::npos;
  for (std::size_t k = i; k < image.size(); ++k) {
    if (image[k] == '{') ++depth;
    if (image[k] == '}' && --depth == 0) {
      close = k;
      break;
    }
  }
  if (close != image.size() - 1) return std::nullopt;
  std::string_view op = image.substr(i, close - i);
  if (op.starts_with(":-") || op.starts_with("-")) {
    std::size_t len = op.starts_with(":-") ? 2 : 1;
    v.hasDefault = true;
    v.open = image.substr(0, i + len);
    v.fallback = image.substr(i + len, close - i - len);
  }
  return v;
}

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
  if (auto v = WholeVariable(image); v && v->hasDefault) return ImageTag(v->fallback);
  auto ref = withoutDigest(image);
  auto colon = tagColon(ref);
  return colon == std::string_view::npos ? std::string() : std::string(ref.substr(colon + 1));
}

std::string imageRepo(std::string_view image) {
  if (auto v = WholeVariable(image); v && v->hasDefault) {
    return std::string(v->open) + imageRepo(v->fallback) + "}";
  }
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
