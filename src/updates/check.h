// The update check: whether each service of a stack runs the newest build of
// its tag, by comparing the registry's digest with the digests the engine
// holds the image under, and the size of a version change. Check keeps no
// state and may run for several stacks at once.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "registry/trains.h"

namespace quorl::registry {
class Client;
}

namespace quorl::updates {

// One service to check.
struct Service {
  std::string Name;
  std::string Image;               // as the stack uses it, variables filled in
  std::string Running;             // digest of the image it runs; may be empty
  std::vector<std::string> Known;  // digests the local image is known under
};

struct ServiceStatus {
  std::string Service, Image;
  std::string State;  // "current", "available", "upgrade", "unknown" or "pinned"
  std::string Tag, Running, Latest, NewTag, FromVersion, ToVersion, Detail;
};

struct Status {
  std::string State;
  std::string Tag, Latest, NewTag, FromVersion, ToVersion, Detail;
  std::vector<ServiceStatus> Services;
};

// Keys as named above in lower camel case; every key but "state" (and a
// service's "service" and "image") is left out when empty.
void to_json(nlohmann::ordered_json& j, const ServiceStatus& s);
void to_json(nlohmann::ordered_json& j, const Status& s);

// Where the engine holds local images.
class LocalImages {
 public:
  virtual ~LocalImages() = default;
  // The repository digests ("repo@sha256:..." or "sha256:...") of the image.
  virtual Result<std::vector<std::string>> ImageRepoDigests(const ContextPtr& ctx,
                                                            const std::string& image) = 0;
};

// The registry questions the check asks; From(client) answers them.
struct Lookups {
  std::function<Result<std::string>(const ContextPtr&, std::string_view image)> digest;
  std::function<Result<std::string>(const ContextPtr&, std::string_view image,
                                    std::string_view reference)>
      platformDigest;
  static Lookups From(const registry::Client& client);
};

// The tag scheme of a repository, or none.
using SchemeLookup = std::function<std::optional<registry::Scheme>(std::string_view repository)>;

// Evaluates every service in order and summarises the stack. Never fails:
// problems become "unknown" with a detail.
Status Check(const ContextPtr& ctx, LocalImages& local, const std::vector<Service>& services,
             const SchemeLookup& schemes, const Lookups& lookups);

// The tag of a reference: after the last "@" is cut, the text after a ":"
// that follows the last "/"; else "latest".
std::string ImageTag(std::string_view image);

// The size of a version change: "rebuild", "patch", "minor", "major" or
// "unknown".
std::string Classify(std::string_view from, std::string_view to);

// Whether the image is a database whose stored data is tied to its major
// version.
bool DataTiedToMajor(std::string_view repository);

}  // namespace quorl::updates
