// The daemon server the benchmarks drive: one engine, podman, served by the
// given backend, and a catalog with no sources, all under root; and the
// fresh folder such a root is.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/server.h"

namespace quorl::bench {

// "<temporary folder>/<name>-<pid>", emptied, with an empty "stacks" folder.
inline std::string FreshRoot(std::string_view name) {
  std::string root =
      fmt::format("{}/{}-{}", std::filesystem::temp_directory_path().string(), name, ::getpid());
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root + "/stacks");
  return root;
}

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
