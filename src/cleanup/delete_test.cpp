// The delete plan and the removal on a temporary tree with a fake engine.
#include "cleanup/delete.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/pipe.h"
#include "daemon/fake_backend.h"
#include "install/private_network.h"
#include "install/secrets_file.h"
#include "stack/test_support.h"

namespace quorl::cleanup {
namespace {

namespace fs = std::filesystem;
using stack::testing::TempDir;
using stack::testing::WriteText;

engine::ContainerStatus container(std::string name, std::string state) {
  engine::ContainerStatus c;
  c.name = std::move(name);
  c.state = std::move(state);
  return c;
}

// containers stays optional so a case can model an engine that gives no list (nullopt) apart from
// one that lists no containers.
engine::StackStatus status(std::string state,
                           std::optional<std::vector<engine::ContainerStatus>> containers) {
  engine::StackStatus s;
  s.state = std::move(state);
  s.containers = std::move(containers);
  return s;
}

// An engine whose status, networks and removals are the test's; Down starts
// an operation that has ended and is recorded.
class FakeEngine : public daemon::testing::FakeBackend {
 public:
  // The status callback records each call under mu and fails with statusError whenever that is
  // set, else answers the current status. Assigning these fields steers both verification and
  // planning.
  FakeEngine()
      : FakeBackend(
            [this](const ContextPtr&, const stack::Stack& st) -> Result<engine::StackStatus> {
              std::lock_guard lk(mu);
              asked.push_back("status " + st.name);
              if (!statusError.empty()) return Fail(statusError);
              return status;
            }) {}

  // The write end of the pipe is dropped at once, so discard sees end of data on its first read
  // and verification follows straight away.
  Result<engine::Stream> Down(const ContextPtr&, const stack::Stack& st) override {
    std::lock_guard lk(mu);
    asked.push_back("down " + st.name);
    // The write end goes at once: an operation that ended.
    return MakePipe().first;
  }
  // Networks is not recorded in asked, so the expected call lists hold only downs, status calls
  // and removals.
  Result<std::vector<engine::Network>> Networks(const ContextPtr&) override {
    std::vector<engine::Network> out;
    for (const auto& n : networks) {
      engine::Network net;
      net.name = n;
      out.push_back(std::move(net));
    }
    return out;
  }
  // Every removal succeeds and is recorded, with " -f" when forced. Expected lists never contain "
  // -f", which shows DropPrivateNetwork does not force.
  quorl::Status RemoveNetwork(const ContextPtr&, const std::string& name, bool force) override {
    std::lock_guard lk(mu);
    asked.push_back("rm network " + name + (force ? " -f" : ""));
    return {};
  }

  std::mutex mu;  // guards asked
  std::vector<std::string> asked;
  // Starts as stopped with an engaged empty list, so a default stack verifies as stopped and cases
  // can push containers onto it.
  engine::StackStatus status = cleanup::status("stopped", std::vector<engine::ContainerStatus>{});
  std::string statusError;
  std::vector<std::string> networks;
};

class DeleteTest : public ::testing::Test {
 protected:
  // The store lives under <tmp>/quorl/stacks, and the single app-data location is <tmp>/apps.
  DeleteTest() : store_(tmp_ / "quorl/stacks") {
    fs::create_directories(tmp_ / "quorl/stacks");
    apps_ = tmp_ / "apps";
    fs::create_directories(apps_);
  }

  // Only "podman" has a backend, and it is also the label engine RemoveStack uses for stacks that
  // do not load; any other engine name gets null. fleetForget records the names it receives.
  Deleter deleter(Clock& clock = RealClock()) {
    DeleteDeps deps;
    deps.store = &store_;
    deps.dataRoot = tmp_ / "quorl";
    deps.backend = [this](const std::string& name) -> engine::BackendPtr {
      if (name == "podman") return engine_;
      return nullptr;
    };
    deps.appDataLocations = [this] { return std::vector<std::string>{apps_}; };
    deps.fleetForget = [this](const std::string& s) { forgotten_.push_back(s); };
    deps.clock = &clock;
    return Deleter(std::move(deps));
  }

  // Writes a compose file whose app service takes the given volume lines and which declares the
  // named volume dbdata, plus a state holding the engine and desired "running".
  void addStack(const std::string& name, const std::string& volumes,
                const std::string& engine = "podman") {
    stack::Stack st;
    st.name = name;
    st.compose = "services:\n  app:\n    image: busybox\n    volumes:\n" + volumes +
                 "volumes:\n  dbdata: {}\n";
    ASSERT_TRUE(store_.Save(st));
    stack::State state;
    state.engine = engine;
    state.desired_state = "running";
    ASSERT_TRUE(store_.SaveState(name, state));
  }
  std::string desired(const std::string& name) {
    auto s = store_.LoadState(name);
    return s && *s ? (*s)->desired_state : "<none>";
  }
  // Plans under a Background context with the given clock and returns the JSON form.
  nlohmann::ordered_json plan(const std::string& name, Clock& clock = RealClock()) {
    auto st = store_.Get(name);
    EXPECT_TRUE(st) << name;
    return ToJson(deleter(clock).PlanDelete(Context::Background(), *st));
  }

  TempDir tmp_;
  stack::Manager store_;
  std::string apps_;
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  std::vector<std::string> forgotten_;
};

// Sizes add up over the whole folder: 40 bytes in config plus 2 in db give 42 for <apps>/web. Both
// binds inside it stay out of keeps.
TEST_F(DeleteTest, PlanTakesOnlyTheStacksOwnFolder) {
  WriteText(apps_ + "/web/config/app.conf", std::string(40, 'x'));
  WriteText(apps_ + "/web/db/data", std::string(2, 'x'));
  addStack("web",
           "      - " + apps_ + "/web/config:/config\n      - " + apps_ +
               "/web/db:/db\n      - /etc/localtime:/etc/localtime:ro\n      - dbdata:/data\n");
  engine_->status.containers->push_back(container("web-app-1", "running"));
  auto j = plan("web");
  EXPECT_EQ(j["containers"], nlohmann::json::array({"web-app-1"}));
  EXPECT_EQ(j["stackDir"], tmp_ / "quorl/stacks/web");
  EXPECT_EQ(j["appData"].dump(), R"([{"path":")" + apps_ + R"(/web","bytes":42}])");
  EXPECT_EQ(j["keeps"].dump(),
            R"([{"path":"/etc/localtime","why":"not this stack's own folder"},)"
            R"({"path":"dbdata","why":"named volume -- remove it on the Volumes page"}])");
  // ordered_json keeps insertion order, so the dump must begin with containers.
  EXPECT_EQ(j.dump().substr(0, 14), R"({"containers":)") << "member order";
}

TEST_F(DeleteTest, PlanTable) {
  // Each case: a tree, the stack "web" binding <apps>/web/config, and what the
  // plan makes of its folder and that bind.
  struct Case {
    std::string name;
    std::function<void()> setup;
    bool taken;
    std::string why;  // of the bind when the folder is not taken
  };
  const std::string bind = apps_ + "/web/config";
  const std::string link = tmp_ / "elsewhere";
  const Case cases[] = {
      {"own folder", [] {}, true, ""},
      {"another stack binds inside it",
       [&] { addStack("wiki", "      - " + apps_ + "/web/shared:/shared\n"); }, false,
       "also used by another stack"},
      {"another stack binds all of it through a link",
       [&] {
         // elsewhere points at <apps>/web, so wiki's <tmp>/elsewhere/config resolves to web's own
         // bind and the folder counts as shared.
         fs::create_directory_symlink(apps_ + "/web", link);
         addStack("wiki", "      - " + link + "/config:/c\n");
       },
       false, "also used by another stack"},
      {"another stack binds the whole location",
       [&] { addStack("backup", "      - " + apps_ + ":/backup:ro\n"); }, false,
       "also used by another stack"},
      {"the app-data folder is a link",
       [&] {
         // With <apps>/web a link to real-web, the folder is not a real directory and is not
         // taken. No other stack binds it, so the bind is kept as not this stack's own folder.
         fs::rename(apps_ + "/web", tmp_ / "real-web");
         fs::create_directory_symlink(tmp_ / "real-web", apps_ + "/web");
       },
       false, "not this stack's own folder"},
  };
  // Each case starts from an empty store and tree. remove_all on link removes the link itself, not
  // its target.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / "quorl/stacks");
    fs::create_directories(tmp_ / "quorl/stacks");
    fs::remove_all(apps_);
    fs::remove_all(link);
    fs::remove_all(tmp_ / "real-web");
    // The 3 bytes of "abc" are the only data, so a taken folder reports 3 bytes.
    WriteText(bind + "/f", "abc");
    addStack("web", "      - " + bind + ":/config\n");
    c.setup();
    auto j = plan("web");
    if (c.taken) {
      ASSERT_EQ(j["appData"].size(), 1u);
      EXPECT_EQ(j["appData"][0]["path"], apps_ + "/web");
      EXPECT_EQ(j["appData"][0]["bytes"], 3);
      EXPECT_EQ(j["keeps"], nlohmann::json::array());
    } else {
      EXPECT_EQ(j["appData"], nlohmann::json::array());
      ASSERT_EQ(j["keeps"].size(), 1u);
      EXPECT_EQ(j["keeps"][0]["path"], bind);
      EXPECT_EQ(j["keeps"][0]["why"], c.why);
    }
  }
}

// Steady time moves a second at every look.
class TickingClock : public FakeClock {
 public:
  // Every look at steady time costs a second, so the two-second sizeLimit runs out while the five
  // files are still being sized.
  SteadyTime Steady() override {
    Advance(std::chrono::seconds(1));
    return FakeClock::Steady();
  }
};

TEST_F(DeleteTest, PlanSaysMoreWhenSizingRanOutOfTime) {
  for (int i = 0; i < 5; ++i) WriteText(apps_ + "/web/f" + std::to_string(i), "x");
  addStack("web", "      - " + apps_ + "/web:/data\n");
  // A failing status leaves containers null, while the data folder is still planned.
  engine_->statusError = "podman is not answering";
  TickingClock clock;
  auto j = plan("web", clock);
  EXPECT_TRUE(j["containers"].is_null());
  ASSERT_EQ(j["appData"].size(), 1u);
  EXPECT_EQ(j["appData"][0]["more"], true);
}

TEST_F(DeleteTest, RefusalsPutTheDesiredStateBackToStopped) {
  struct Case {
    std::string name;
    engine::StackStatus status;
    std::string statusError;
    std::string want;
  };
  const Case cases[] = {
      {"unknown state", status("unknown", std::nullopt), "",
       "not deleted: could not verify that containers are stopped (engine status is unknown). "
       "Check Output/Logs, stop them, then delete again."},
      {"status fails", status("", std::nullopt), "podman is not answering",
       "not deleted: could not verify that containers are stopped (podman is not answering). "
       "Check Output/Logs, stop them, then delete again."},
      {"still running",
       status("partial", std::vector<engine::ContainerStatus>{container("web-app-1", "running"),
                                                              container("web-db-1", "stopped"),
                                                              container("web-x-1", "starting")}),
       "",
       "not deleted: containers are still up after the stop attempt -- web-app-1 (running), "
       "web-x-1 (starting). Check Output/Logs, stop them, then delete again."},
  };
  // The stack is rebuilt for every case, since each refusal leaves it on disk. asked holding only
  // a down and one status shows that a refusal never reaches the plan or the network step.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / "quorl/stacks/web");
    addStack("web", "      - /etc/localtime:/etc/localtime\n");
    engine_->status = c.status;
    // In "status fails" the error wins over the status value, and the message carries the error's
    // text.
    engine_->statusError = c.statusError;
    engine_->asked.clear();
    RemoveOutcome out = deleter().RemoveStack("web", true);
    EXPECT_EQ(out.code, 409);
    EXPECT_EQ(out.message, c.want);
    EXPECT_EQ(desired("web"), "stopped");
    EXPECT_TRUE(fs::exists(tmp_ / "quorl/stacks/web/compose.yaml"));
    EXPECT_EQ(engine_->asked, (std::vector<std::string>{"down web", "status web"}));
  }
}

// wiki's folder and secrets file stay, because only locations whose web folder is gone lose a
// secrets file.
TEST_F(DeleteTest, DeleteWithDataRemovesTheFolderAndItsSecretsThenTheStack) {
  WriteText(apps_ + "/web/config/app.conf", "x");
  WriteText(apps_ + "/wiki/keep", "x");
  const std::string secrets = install::SecretsPath(tmp_ / "quorl", apps_ + "/web");
  const std::string otherSecrets = install::SecretsPath(tmp_ / "quorl", apps_ + "/wiki");
  WriteText(secrets, "DB_PASSWORD=x\n");
  WriteText(otherSecrets, "DB_PASSWORD=y\n");
  addStack("web", "      - " + apps_ + "/web/config:/config\n");
  engine_->networks = {"web_priv", "other_priv"};
  RemoveOutcome out = deleter().RemoveStack("web", true);
  EXPECT_EQ(out.code, 0) << out.message;
  EXPECT_FALSE(fs::exists(apps_ + "/web"));
  EXPECT_FALSE(fs::exists(secrets));
  EXPECT_TRUE(fs::exists(otherSecrets));
  EXPECT_TRUE(fs::exists(apps_ + "/wiki/keep"));
  EXPECT_FALSE(fs::exists(tmp_ / "quorl/stacks/web"));
  // Status is asked twice: once to verify the stop and once by the plan rebuilt for the data
  // removal. Only web's own private network is removed, not other_priv.
  EXPECT_EQ(engine_->asked, (std::vector<std::string>{"down web", "status web", "status web",
                                                      "rm network web_priv"}));
  EXPECT_EQ(forgotten_, std::vector<std::string>{"web"});
}

TEST_F(DeleteTest, DeleteWithoutDataKeepsTheFolder) {
  WriteText(apps_ + "/web/config/app.conf", "x");
  addStack("web", "      - " + apps_ + "/web/config:/config\n");
  // Without data, the folder and its files stay; only the stack directory goes.
  EXPECT_EQ(deleter().RemoveStack("web", false).code, 0);
  EXPECT_TRUE(fs::exists(apps_ + "/web/config/app.conf"));
  EXPECT_FALSE(fs::exists(tmp_ / "quorl/stacks/web"));
}

TEST_F(DeleteTest, PrivateNetworkKeptWhileAnotherStackUsesItsName) {
  // "web_" and "web" shorten to the same network name.
  addStack("web", "      - /etc/localtime:/etc/localtime\n");
  addStack("web_", "      - /etc/localtime:/etc/localtime\n");
  ASSERT_EQ(install::PrivateNetworkName("web_"), install::PrivateNetworkName("web"));
  engine_->networks = {"web_priv"};
  // Deleting web_ first removes no network, because web, still listed, claims the shared name.
  // Once web_ is gone, deleting web removes it.
  EXPECT_EQ(deleter().RemoveStack("web_", false).code, 0);
  EXPECT_EQ(engine_->asked, (std::vector<std::string>{"down web_", "status web_"}));
  engine_->asked.clear();
  EXPECT_EQ(deleter().RemoveStack("web", false).code, 0);
  EXPECT_EQ(engine_->asked,
            (std::vector<std::string>{"down web", "status web", "rm network web_priv"}));
}

TEST_F(DeleteTest, AStackWhoseEngineHasNoBackendIsDeletedWithoutAVerification) {
  addStack("jailed", "      - /etc/localtime:/etc/localtime\n", "appjail");
  // An unknown status would refuse the delete if it were asked, but appjail has no backend, so it
  // never is.
  engine_->status.state = "unknown";
  RemoveOutcome out = deleter().RemoveStack("jailed", false);
  EXPECT_EQ(out.code, 0) << out.message;
  EXPECT_FALSE(fs::exists(tmp_ / "quorl/stacks/jailed"));
  EXPECT_TRUE(engine_->asked.empty());
}

TEST_F(DeleteTest, AStackWhoseFilesDoNotLoadIsStoppedByItsLabelFirst) {
  // A directory holding only .env does not load, so the delete goes through the label engine.
  fs::create_directories(tmp_ / "quorl/stacks/broken");
  WriteText(tmp_ / "quorl/stacks/broken/.env", "A=1\n");
  ASSERT_FALSE(store_.Get("broken"));
  engine_->status =
      status("running", std::vector<engine::ContainerStatus>{container("broken-app-1", "running")});
  // The refusal leaves the directory in place and touches no desired state, since setStopped runs
  // only for loaded stacks.
  RemoveOutcome refused = deleter().RemoveStack("broken", false);
  EXPECT_EQ(refused.code, 409);
  EXPECT_EQ(refused.message,
            "not deleted: containers are still up after the stop attempt -- broken-app-1 "
            "(running). Check Output/Logs, stop them, then delete again.");
  EXPECT_TRUE(fs::exists(tmp_ / "quorl/stacks/broken"));
  EXPECT_EQ(engine_->asked, (std::vector<std::string>{"down broken", "status broken"}));

  engine_->status = status("stopped", std::vector<engine::ContainerStatus>{});
  // withData is true but unused for an unloaded stack; once the engine reports nothing running,
  // the directory goes.
  RemoveOutcome out = deleter().RemoveStack("broken", true);
  EXPECT_EQ(out.code, 0) << out.message;
  EXPECT_FALSE(fs::exists(tmp_ / "quorl/stacks/broken"));
}

TEST_F(DeleteTest, AMissingDirectoryIsNotFound) {
  // ghost has no directory, so nothing loads. The label stop verifies against the default stopped
  // status, and the store's delete answers NotFound, which maps to 404.
  RemoveOutcome out = deleter().RemoveStack("ghost", false);
  EXPECT_EQ(out.code, 404);
  EXPECT_EQ(out.message, "Stack not found");
}

}  // namespace
}  // namespace quorl::cleanup
