// Helpers shared by the daemon's tests: a temporary data root and a Server
// over it with engines given by fake descriptors. One test thread.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/server.h"
#include "engine/unavailable.h"

namespace quorl::daemon::testing {

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("daemon-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" +
             info->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// A descriptor whose probe answers as given and whose backend is a fixed
// object (so tests can tell backends apart by identity).
inline engine::Descriptor fakeDescriptor(const std::string& name, bool usable,
                                         engine::BackendPtr backend = nullptr) {
  if (!backend) backend = engine::Unavailable(name);
  engine::Descriptor d;
  d.name = name;
  d.available = [usable, name] {
    return engine::Availability{usable, usable ? "" : name + " not found in PATH", ""};
  };
  d.newBackend = [backend] { return backend; };
  return d;
}

// A Server over a temporary data root ("<tmp>/quorl", stacks in
// "<tmp>/quorl/stacks") with the given descriptors' engines.
struct TestServer {
  explicit TestServer(std::vector<engine::Descriptor> descriptors = {},
                      std::vector<catalog::Source> sources = {},
                      std::shared_ptr<doctor::Doctor> doctor = nullptr) {
    root = tmp.str() + "/quorl";
    std::filesystem::create_directories(root + "/stacks");
    manager = std::make_shared<stack::Manager>(root + "/stacks");
    cat = std::make_shared<catalog::Cache>(root + "/catalog", sources,
                                           catalog::ClientFor(std::chrono::seconds(10)));
    BackendSet set = buildBackends(root, descriptors, "");
    ServerConfig config{root, root + "/stacks", "127.0.0.1:0", descriptors};
    config.bootMarker = root + "/dovuva.booted";
    config.doctor = std::move(doctor);
    server = std::make_unique<Server>(std::move(config), manager, cat, std::move(set));
  }

  TempDir tmp;
  std::string root;
  std::shared_ptr<stack::Manager> manager;
  std::shared_ptr<catalog::Cache> cat;
  std::unique_ptr<Server> server;
};

}  // namespace quorl::daemon::testing
