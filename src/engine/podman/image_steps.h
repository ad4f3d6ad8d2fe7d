// What podman knows about images (platform, which image a container runs)
// and the two image steps of every bring-up and update: refusing images built
// for another platform and pulling what a stack lacks. Stateless; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace quorl::stack {
struct Stack;
}
namespace quorl::compose {
struct Project;
}

namespace quorl::podman {

class Backend;

// "os/arch" of an image podman has, "" when it does not have it.
Result<std::string> ImagePlatform(const Backend& b, const ContextPtr& ctx, const std::string& ref);

// The image a container was created from.
struct ContainerImage {
  std::string id;      // "Image"
  std::string name;    // "ImageName"
  std::string digest;  // "ImageDigest"
};
// Empty texts for a container podman does not have.
Result<ContainerImage> containerImage(const Backend& b, const ContextPtr& ctx,
                                      const std::string& id);

// The platforms ("os/arch") of the images podman had when a bring-up began,
// by image reference, as pullMissing read them: the platform check then
// reads no image twice.
using ImagePlatforms = std::map<std::string, std::string>;

// One "[error] ..." line per service of the project (of services, all when
// empty) whose image podman has and that was built for another platform than
// this host's; an image that cannot be inspected is taken as fine.
std::vector<std::string> wrongPlatform(const Backend& b, const ContextPtr& ctx,
                                       const compose::Project& project,
                                       const std::vector<std::string>& services,
                                       const ImagePlatforms* known = nullptr);

// Pulls the images of the project's services (of services, all when empty)
// that podman lacks, in the stack's folder, after the strict space check; the
// first failed pull writes its "[error]" line and is returned. The
// platforms of the images it found go into known when given.
quorl::Status pullMissing(const Backend& b, const ContextPtr& ctx, Writer& w,
                          const stack::Stack& st, const compose::Project& project,
                          const std::vector<std::string>& services,
                          ImagePlatforms* known = nullptr);

// The sentence for a failed pull of image from its captured output.
std::string pullFailure(std::string_view tail, const std::string& image, const Error* err);

}  // namespace quorl::podman
