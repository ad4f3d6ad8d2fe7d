/*
 * Takes reference text apart for registry requests. SplitImage decides the registry host. Repo
 * strips the tag and digest from the text as written. ManifestRefOf combines both to give the
 * registry, repository and tag or digest to fetch.
 */
#include "registry/ref.h"

#include "base/text.h"

namespace quorl::registry {

namespace {

// The default registry's short name, as people write it in references.
constexpr std::string_view kDefaultRegistryShort = "docker.io";

}  // namespace

ImageName SplitImage(std::string_view image) {
  image = TrimSpace(image);
  auto slash = image.find('/');
  if (slash == std::string_view::npos) {
    // A bare name gets the default registry and a "library/" path, so "nginx:1.25" gives path
    // "library/nginx:1.25" with the tag still attached.
    return {std::string(kDefaultRegistry), "library/" + std::string(image)};
  }
  auto first = image.substr(0, slash);
  if (Contains(first, ".") || Contains(first, ":") || first == "localhost") {
    std::string host(first);
    if (host == kDefaultRegistryShort) host = kDefaultRegistry;
    return {host, std::string(image.substr(slash + 1))};
  }
  return {std::string(kDefaultRegistry), std::string(image)};
}

std::string Repo(std::string_view image) {
  image = TrimSpace(image);
  if (auto at = image.rfind('@'); at != std::string_view::npos) image = image.substr(0, at);
  auto colon = image.rfind(':');
  auto slash = image.rfind('/');
  // A colon before the last slash belongs to a host port, as in "localhost:5000/app", and is kept.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    image = image.substr(0, colon);
  }
  return std::string(image);
}

ManifestTarget ManifestRefOf(std::string_view image) {
  auto name = SplitImage(image);
  std::string_view path = name.path;
  ManifestTarget t{name.registry, "", "latest"};
  // SplitImage has already prefixed bare names, so "app:1.0@sha256:cd" arrives as
  // "library/app:1.0@sha256:cd" and yields repository "library/app".
  if (auto at = path.find('@'); at != std::string_view::npos) {
    t.reference = std::string(path.substr(at + 1));
    t.repository = Repo(path);
    return t;
  }
  auto colon = path.rfind(':');
  auto slash = path.rfind('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    t.reference = std::string(path.substr(colon + 1));
    t.repository = std::string(path.substr(0, colon));
  } else {
    t.repository = std::string(path);
  }
  return t;
}

}  // namespace quorl::registry
