// Image references taken apart the way a registry is asked about them: which
// registry serves an image, the repository path on it, and the manifest
// reference (tag or digest) to look up. Pure text functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorl::registry {

// The platform this host runs images for.
inline constexpr std::string_view kHostOS = "freebsd";
inline constexpr std::string_view kHostArch = "amd64";
// kHostOS + "/" + kHostArch.
inline constexpr std::string_view kHostPlatform = "freebsd/amd64";

// The registry API host of the default registry, used for references that
// name no registry.
inline constexpr std::string_view kDefaultRegistry = "registry-1.docker.io";

// A reference split into the registry host (with an optional port) and the
// path on it, tag and digest still attached.
struct ImageName {
  std::string registry;
  std::string path;
};

// Splits a reference: without "/" the default registry and "library/" + the
// text; a first component holding "." or ":" or equal to "localhost" is the
// registry; otherwise the default registry and the whole text as the path.
ImageName SplitImage(std::string_view image);

// The repository part of a reference, registry as written: cut at the last
// "@", then at a ":" that follows the last "/".
std::string Repo(std::string_view image);

// The repository path and manifest reference to ask for: the digest after the
// first "@" wins over a tag; else the tag; else "latest".
struct ManifestTarget {
  std::string registry;
  std::string repository;
  std::string reference;
};
ManifestTarget ManifestRefOf(std::string_view image);

}  // namespace quorl::registry
