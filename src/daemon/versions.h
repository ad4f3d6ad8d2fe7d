// VersionServices: what the version routes of the stacks (update check,
// changes, tag changes, rollback, unpin) and the registry look-ups share:
// the one registry client with its caches, the image-facts reader, the
// update results and the director edits of the AppJail engine. The server
// owns one; every member is safe from any number of request threads.
#pragma once

#include <memory>

#include "registry/client.h"
#include "sbom/sbom.h"
#include "updates/results.h"
#include "updates/stack_images.h"

namespace quorl::daemon {

struct VersionServices {
  VersionServices(registry::ClientOptions options, Clock& clock)
      : registry(std::move(options)), sbom(registry), results(clock) {}

  registry::Client registry;
  sbom::Reader sbom;
  updates::Results results;
  // Until the AppJail engine is built no director service is known.
  std::shared_ptr<updates::Director> director = std::make_shared<updates::NoDirector>();
};

}  // namespace quorl::daemon
