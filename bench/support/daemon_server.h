// The daemon server the benchmarks drive: one engine, podman, served by the
// given backend, and a catalog with no sources, all under root.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/server.h"

namespace quorl::bench {

inline std::unique_ptr<daemon::Server> PodmanServer(const std::string& root,
                                                    std::shared_ptr<stack::Manager> manager,
                                                    engine::BackendPtr backend) {
  engine::Descriptor d;
  d.name = "podman";
  d.available = [] { return engine::Availability{true, "", ""}; };
  d.newBackend = [backend] { return backend; };
  std::vector<engine::Descriptor> descriptors{d};
  auto cat = std::make_shared<catalog::Cache>(root + "/catalog", std::vector<catalog::Source>{},
                                              catalog::ClientFor(std::chrono::seconds(10)));
  daemon::BackendSet set = daemon::buildBackends(root, descriptors, "");
  return std::make_unique<daemon::Server>(
      daemon::ServerConfig{root, root + "/stacks", "127.0.0.1:0", descriptors}, std::move(manager),
      cat, std::move(set));
}

}  // namespace quorl::bench
