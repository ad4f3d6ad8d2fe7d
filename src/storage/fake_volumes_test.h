// FakeVolumes: an engine::Backend for tests that keeps named volumes in
// memory: it lists them in creation order, creates them (recording each
// request), removes them (refusing a name marked mounted unless forced) and
// records stored SMB credentials. Every other operation answers as the
// missing-engine placeholder. Safe from many threads. Test-only.
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/backend.h"
#include "engine/errors.h"
#include "engine/forwarding.h"
#include "engine/unavailable.h"

namespace quorl::storage::testing {

// Every method not overridden here goes to the Unavailable backend that Forwarding wraps; every
// override and accessor takes mu_ first.
class FakeVolumes : public engine::Forwarding {
 public:
  FakeVolumes() : engine::Forwarding(engine::Unavailable("fake")) {}
  // A volume as listed; kind from the options' type as podman reports it.
  void add(engine::Volume v) {
    std::lock_guard lock(mu_);
    volumes_.push_back(std::move(v));
  }
  // RemoveVolume only checks whether the name is present in this list, so marking a name twice
  // changes nothing.
  void setMounted(const std::string& name) {
    std::lock_guard lock(mu_);
    mounted_.push_back(name);
  }
  // Passing nullopt clears the failure; while one is set, every Volumes call returns a copy of it.
  void failList(std::optional<Error> e) {
    std::lock_guard lock(mu_);
    listError_ = std::move(e);
  }
  // CreateVolume still records the spec before returning this error, so tests can check what was
  // asked even when creation fails.
  void failCreate(std::optional<Error> e) {
    std::lock_guard lock(mu_);
    createError_ = std::move(e);
  }
  void setRemoteVolumes(bool on) {
    std::lock_guard lock(mu_);
    remote_ = on;
  }
  // The accessors return copies taken under the lock, so a test can inspect them while other
  // threads keep calling.
  std::vector<engine::VolumeSpec> created() const {
    std::lock_guard lock(mu_);
    return created_;
  }
  std::vector<engine::Volume> volumes() const {
    std::lock_guard lock(mu_);
    return volumes_;
  }
  // (server, user, password) of every store.
  std::vector<std::tuple<std::string, std::string, std::string>> stored() const {
    std::lock_guard lock(mu_);
    return stored_;
  }

  // Only remoteVolumes is set; every other capability keeps its default value.
  engine::Capabilities Capabilities() override {
    std::lock_guard lock(mu_);
    engine::Capabilities c;
    c.remoteVolumes = remote_;
    return c;
  }
  Result<std::vector<engine::Volume>> Volumes(const ContextPtr&) override {
    std::lock_guard lock(mu_);
    if (listError_) return std::unexpected(*listError_);
    return volumes_;
  }
  // The volume returned mirrors a podman listing: driver and kind default to "local", and a spec
  // without options gets made-up ones; for example kind "smb", server "nas", path "share" and no
  // user give type "smbfs" and device "//guest@nas/share".
  Result<engine::Volume> CreateVolume(const ContextPtr&, const engine::VolumeSpec& s) override {
    std::lock_guard lock(mu_);
    created_.push_back(s);
    if (createError_) return std::unexpected(*createError_);
    engine::Volume v;
    v.name = s.name;
    v.driver = s.driver.empty() ? "local" : s.driver;
    v.kind = s.kind.empty() ? "local" : s.kind;
    v.options = s.options;
    // For nfs the device is "server:path", mounted read-write.
    if (v.options.empty() && s.kind == "nfs") {
      v.options = {{"type", "nfs"}, {"device", s.server + ":" + s.path}, {"o", "rw"}};
    }
    if (v.options.empty() && s.kind == "smb") {
      v.options = {{"type", "smbfs"},
                   {"device", "//" + (s.user.empty() ? std::string("guest") : s.user) + "@" +
                                  s.server + "/" + s.path}};
    }
    // Appending keeps Volumes in creation order, after anything added with add.
    volumes_.push_back(v);
    return v;
  }
  // An unknown name fails with a plain error; a mounted name fails with kInUse and ErrInUse's text
  // unless force is set; only the first volume with the name is erased.
  quorl::Status RemoveVolume(const ContextPtr&, const std::string& n, bool force) override {
    std::lock_guard lock(mu_);
    auto it = std::find_if(volumes_.begin(), volumes_.end(),
                           [&](const engine::Volume& v) { return v.name == n; });
    if (it == volumes_.end()) return std::unexpected(Error("no such volume " + n));
    if (!force && std::find(mounted_.begin(), mounted_.end(), n) != mounted_.end()) {
      return std::unexpected(Error(
          engine::ErrInUse().message() + ": volume \"" + n + "\" is mounted by a running container",
          engine::kInUse));
    }
    volumes_.erase(it);
    return {};
  }
  quorl::Status StoreSMBCredentials(const std::string& server, const std::string& user,
                                    const std::string& password) override {
    std::lock_guard lock(mu_);
    // Every call is recorded, repeats included, and always succeeds.
    stored_.emplace_back(server, user, password);
    return {};
  }

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::vector<engine::Volume> volumes_;
  std::vector<std::string> mounted_;
  std::vector<engine::VolumeSpec> created_;
  std::vector<std::tuple<std::string, std::string, std::string>> stored_;
  std::optional<Error> listError_, createError_;
  // Remote volumes are reported as supported until a test turns them off.
  bool remote_ = true;
};

}  // namespace quorl::storage::testing
