// sbom: what one image build is, as its registry describes it (the app
// version and build time from the image config; a package list once one is
// read), and the comparison of two such readings for the change view.
// Reader keeps the readings per platform-manifest digest; it is shared and
// thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorl::registry {
class Client;
}

namespace quorl::sbom {

// The facts of one platform manifest.
struct Doc {
  std::string Source;   // "cyclonedx" or "spdx" when packages were found
  std::string Version;  // label "org.opencontainers.image.version"
  std::string Created;  // config "created", else label "org.opencontainers.image.created"
  // Package name -> version text; absent when no bill of materials was found.
  std::optional<std::map<std::string, std::string>> Packages;
};

// The app version the doc records for the repository: its version label,
// else the version of the package named like the repository's last path
// element; "" without a doc or either.
std::string AppVersion(const Doc* doc, std::string_view repository);

struct Package {
  std::string name, version;
  bool operator==(const Package&) const = default;
};
struct Change {
  std::string name, from, to;
  bool operator==(const Change&) const = default;
};

struct Diff {
  std::string VersionFrom, VersionTo, CreatedFrom, CreatedTo;
  bool Packages = false;  // true only when both docs list packages
  std::string Source;
  std::vector<Change> Changed;
  std::vector<Package> Added, Removed;
};
// "versionFrom", "versionTo", "createdFrom", "createdTo" (each omitted when
// empty), "packages", then "source", "changed", "added", "removed" (omitted
// when empty).
void to_json(nlohmann::ordered_json& j, const Diff& d);

// Compares an older doc (or none) with a newer one (or none).
Diff Compare(const Doc* from, const Doc* to);

// The largest config blob read.
inline constexpr std::size_t kMaxConfigBytes = 4 << 20;

class Reader {
 public:
  // client must outlive the Reader.
  explicit Reader(const registry::Client& client) : client_(client) {}

  // The doc of the image's platform manifest (platformDigest; the manifest
  // reference is the tag's digest, an index for multi-platform images). The
  // labels must be readable ("not an image manifest", registry and JSON
  // errors otherwise); a doc once read is answered from memory.
  Result<Doc> For(const ContextPtr& ctx, std::string_view image, std::string_view manifestRef,
                  std::string_view platformDigest);

 private:
  const registry::Client& client_;
  std::mutex mu_;  // guards cache_
  std::map<std::string, Doc> cache_;
};

}  // namespace quorl::sbom
