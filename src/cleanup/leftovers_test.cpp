// The left-over data scan and removal on a temporary tree with fake engines.
#include "cleanup/leftovers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "daemon/fake_backend.h"
#include "stack/test_support.h"

namespace quorl::cleanup {
namespace {

namespace fs = std::filesystem;
using stack::testing::TempDir;
using stack::testing::WriteText;

// The status callback the fakes require; it only fails.
Result<engine::StackStatus> noStatus(const ContextPtr&, const stack::Stack&) {
  return Fail("not asked");
}

// An engine that cannot list what its containers mount.
class BlindEngine : public daemon::testing::FakeBackend {
 public:
  BlindEngine() : FakeBackend(noStatus) {}
};

// An engine whose containers mount the test's paths.
class ListingEngine : public daemon::testing::FakeBackend, public engine::MountLister {
 public:
  ListingEngine() : FakeBackend(noStatus) {}
  // Fails with error when that is set; otherwise returns mounts as the containers' host paths.
  Result<std::vector<std::string>> HostMounts(const ContextPtr&) override {
    if (!error.empty()) return Fail(error);
    return mounts;
  }
  std::vector<std::string> mounts;
  std::string error;
};

class LeftoversTest : public ::testing::Test {
 protected:
  // The store keeps its stacks under quorl/stacks, outside apps_, so only apps_ is a data
  // location.
  LeftoversTest() : store_(tmp_ / "quorl/stacks") {
    fs::create_directories(tmp_ / "quorl/stacks");
    apps_ = tmp_ / "apps";
    fs::create_directories(apps_);
  }
  LeftoverDeps deps() {
    LeftoverDeps d;
    d.store = &store_;
    // Each call builds fresh deps that share the one podman_ fake, so a test can change its mounts
    // between scans.
    d.backends = {{"podman", podman_}};
    d.locations = {apps_};
    return d;
  }
  void addStack(const std::string& name, const std::string& bind = "") {
    stack::Stack st;
    st.name = name;
    st.compose = "services:\n  app:\n    image: busybox\n";
    // With a bind, the compose text gets one volume line mounting it at /data.
    if (!bind.empty()) st.compose += "    volumes:\n      - " + bind + ":/data\n";
    ASSERT_TRUE(store_.Save(st));
  }
  void folder(const std::string& name, std::size_t bytes = 1) {
    // WriteText creates the folder along with one file of the given size.
    WriteText(apps_ + "/" + name + "/file", std::string(bytes, 'x'));
  }
  // The listed folders' names below apps_.
  std::vector<std::string> listed(const LeftoverDeps& d) {
    auto l = FindLeftovers(Context::Background(), d);
    EXPECT_TRUE(l.has_value()) << l.error().message();
    std::vector<std::string> out;
    if (l) {
      for (const auto& f : l->folders) out.push_back(fs::path(f.path).filename().string());
    }
    return out;
  }

  TempDir tmp_;
  stack::Manager store_;
  std::string apps_;
  std::shared_ptr<ListingEngine> podman_ = std::make_shared<ListingEngine>();
};

// Expected outcome by folder: a is named like a stack, b holds a stack bind, c is mounted itself,
// d holds a mount once "x/../y" is cleaned, .cache is hidden, e is reserved, and inner is reached
// through the via link. link and plain-file are not real folders. Only old and outer remain, in
// name order.
TEST_F(LeftoversTest, ListsOnlyWhatNothingUses) {
  for (auto n : {"a", "b", ".cache", "c", "d", "e", "inner", "outer", "old"}) folder(n);
  addStack("a");                                 // named like a stack
  addStack("s", apps_ + "/b/sub");               // a stack binds inside b
  podman_->mounts = {apps_ + "/c"};              // a container mounts c itself
  podman_->mounts.push_back(apps_ + "/d/x/../y");  // ... and inside d
  // A mount outside the location touches no folder in it.
  podman_->mounts.push_back(tmp_ / "elsewhere");
  fs::create_directories(tmp_ / "target");
  fs::create_directory_symlink(tmp_ / "target", apps_ + "/link");  // never listed
  WriteText(apps_ + "/plain-file", "x");
  // The mount reaches inner through a link of its own.
  fs::create_directory_symlink(apps_ + "/inner", tmp_ / "via");
  podman_->mounts.push_back(tmp_ / "via/conf");
  // The reservation holds the name e while the scan runs.
  auto reservation = store_.AllocateName("e", "");  // an install in flight
  ASSERT_EQ(reservation.name(), "e");
  EXPECT_EQ(listed(deps()), (std::vector<std::string>{"old", "outer"}));
}

TEST_F(LeftoversTest, AFolderInsideAMountedLocationIsInUse) {
  folder("old");
  podman_->mounts = {apps_};
  EXPECT_TRUE(listed(deps()).empty());
  // "/" encloses every folder, so nothing is listed.
  podman_->mounts = {"/"};
  EXPECT_TRUE(listed(deps()).empty());
}

TEST_F(LeftoversTest, SizesAndTheEnginesLeftUnchecked) {
  folder("old", 40);
  // The size is 40 + 2 bytes, with the second file one folder deeper.
  WriteText(apps_ + "/old/deep/more", std::string(2, 'x'));
  auto d = deps();
  d.backends["zeta"] = std::make_shared<BlindEngine>();
  d.backends["alpha"] = std::make_shared<BlindEngine>();
  auto l = FindLeftovers(Context::Background(), d);
  ASSERT_TRUE(l.has_value());
  // Backends are keyed by name, and unchecked lists the two blind engines in name order.
  EXPECT_EQ(ToJson(*l), nlohmann::ordered_json::parse(R"({"folders":[{"path":")" + apps_ +
                                                      R"(/old","bytes":42}],"unchecked":["alpha","zeta"]})"));
  l = FindLeftovers(Context::Background(), deps());
  ASSERT_TRUE(l.has_value());
  EXPECT_FALSE(ToJson(*l).contains("unchecked"));
}

TEST_F(LeftoversTest, AScanThatCannotFinishListsNothing) {
  folder("old");
  // A failed mount listing fails the scan outright instead of giving a partial list.
  podman_->error = "libpod containers/json: unexpected status 500 Internal Server Error";
  auto l = FindLeftovers(Context::Background(), deps());
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().message(), podman_->error);

  auto out = RemoveLeftover(Context::Background(), deps(), apps_ + "/old");
  EXPECT_EQ(out.code, 500);
  EXPECT_EQ(out.message, "not removed: could not work out what is in use: " + podman_->error);
  // The scan failure stops the removal before anything is deleted.
  EXPECT_TRUE(fs::exists(apps_ + "/old/file"));
}

TEST_F(LeftoversTest, RemovesOnlyAFolderTheFreshScanLists) {
  folder("old");
  folder("kept");
  // The trailing slash is cleaned away before the path is matched against the listing.
  EXPECT_EQ(RemoveLeftover(Context::Background(), deps(), apps_ + "/old/").code, 0);
  EXPECT_FALSE(fs::exists(apps_ + "/old"));

  // Listed a moment ago, mounted by a container started since.
  podman_->mounts = {apps_ + "/kept"};
  auto out = RemoveLeftover(Context::Background(), deps(), apps_ + "/kept");
  // The fresh scan sees the new mount, so the earlier listing does not permit removal.
  EXPECT_EQ(out.code, 409);
  EXPECT_EQ(out.message, apps_ +
                             "/kept is not left-over app data (a stack or container uses it, or "
                             "it is not in an app-data location)");
  EXPECT_TRUE(fs::exists(apps_ + "/kept/file"));
  // A folder outside the locations is not listed, so it cannot be removed.
  EXPECT_EQ(RemoveLeftover(Context::Background(), deps(), tmp_ / "quorl/stacks").code, 409);
  EXPECT_TRUE(fs::exists(tmp_ / "quorl/stacks"));
}

}  // namespace
}  // namespace quorl::cleanup
