// The version routes of a stack against a loopback registry and a scripted
// engine: update check, changes, tag changes, rollback, unpin and the
// registry look-ups.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/file.h"
#include "base/io.h"
#include "daemon/fake_backend.h"
#include "daemon/server.h"
#include "daemon/test_support.h"
#include "daemon/test_writer.h"
#include "http/mux.h"
#include "http/request.h"
#include "http/response.h"
#include "ops/output_buffers.h"
#include "ops/stack_locks.h"
#include "registry/fake_registry.h"

namespace quorl::daemon {
namespace {

using testing::RecordingWriter;

// An engine that pins, updates single services and their dependents, and
// runs the images it is told.
class VersionsBackend : public testing::ScriptedBackend {
 public:
  // Turns on per-service updates, dependent updates and pinning, and leaves every other capability
  // as a default Capabilities has it; update-check reports the first and the last as perService
  // and pinServices.
  engine::Capabilities Capabilities() override {
    engine::Capabilities c;
    c.updateServices = true;
    c.updateDependents = true;
    c.pinServices = true;
    return c;
  }
  // Hands out a copy of running taken under mu, so a test can swap the list through
  // StackVersions::run while a server thread reads it.
  Result<std::vector<engine::RunningImage>> RunningImages(const ContextPtr&,
                                                          const stack::Stack&) override {
    std::lock_guard lk(mu);
    return running;
  }
  Result<std::vector<std::string>> ImageRepoDigests(const ContextPtr&,
                                                    const std::string&) override {
    return std::vector<std::string>{};
  }
  std::vector<engine::RunningImage> running;  // guarded by mu
};

// Gives every test its own data root in a temporary directory, a stack manager, a catalog cache
// with no sources, and a server whose only engine descriptor wraps a VersionsBackend.
class StackVersions : public ::testing::Test {
 protected:
  StackVersions() : backend(std::make_shared<VersionsBackend>()) {
    root = tmp.str() + "/quorl";
    std::filesystem::create_directories(root + "/stacks");
    manager = std::make_shared<stack::Manager>(root + "/stacks");
    auto cat = std::make_shared<catalog::Cache>(root + "/catalog", std::vector<catalog::Source>{},
                                                catalog::ClientFor(std::chrono::seconds(10)));
    std::vector<engine::Descriptor> descriptors = {
        testing::fakeDescriptor("podman", true, backend)};
    ServerConfig config{root, root + "/stacks", "127.0.0.1:0", descriptors};
    // Hands the server the fake registry's CA certificate as its registry roots.
    config.registryRoots = reg.caPem();
    server = std::make_unique<Server>(config, manager, cat, buildBackends(root, descriptors, ""));
    // Scripts the engine's "update" operation, the only one the pinned update test expects in
    // backend->ops.
    backend->script["update"] = {"updating\n"};
  }
  // Waits for background work the routes started, such as the update after set-tag, before the
  // members are destroyed.
  ~StackVersions() override { server->detached().wait(); }

  void SetUp() override {
    // The name is "v", the process id and the test name with anything but letters and digits
    // removed; pid 4242 in RegistryLookups gives v4242RegistryLookups. ops::stackOps() and
    // ops::actionOutput() are reached by this name.
    name = "v" + std::to_string(::getpid()) +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
    // Two builds for freebsd/amd64 whose version labels match their tags; v10 and v11 are the
    // digests later pinned as image:tag@digest.
    v10 = reg.PushImage("app", "1.0", "freebsd", "amd64",
                        {{"org.opencontainers.image.version", "1.0"}});
    v11 = reg.PushImage("app", "1.1", "freebsd", "amd64",
                        {{"org.opencontainers.image.version", "1.1"}});
    image = reg.Ref("app");
    // Every test starts with one service, web, on tag 1.0, and the engine running that very
    // digest, so update-check begins at "current".
    save("services:\n  web:\n    image: " + image + ":1.0\n", "");
    run({{"web", "id", image + ":1.0", v10, {}}});
  }

  // Creates the stack or rewrites only its compose and env texts, then always replaces its whole
  // state: the engine, desired state running and the given rollback records.
  void save(const std::string& compose, const std::string& env,
            std::map<std::string, stack::RollbackImage> rollback = {}) {
    stack::Stack st;
    st.name = name;
    st.compose = compose;
    st.env = env;
    if (!manager->Get(name)) {
      ASSERT_TRUE(manager->Save(st));
    } else {
      ASSERT_TRUE(manager->Update(name, [&](stack::Stack& cur) -> Status {
        cur.compose = compose;
        cur.env = env;
        return Ok();
      }));
    }
    stack::State state;
    state.engine = "podman";
    state.desired_state = "running";
    state.rollback = std::move(rollback);
    ASSERT_TRUE(manager->SaveState(name, state));
  }
  void run(std::vector<engine::RunningImage> images) {
    std::lock_guard lk(backend->mu);
    backend->running = std::move(images);
  }
  stack::Stack stackNow() { return manager->Get(name).value(); }

  // Serves one request straight through server->routes, built into a mux on the first call and
  // reused after that, so none of the wrappers runDaemon puts around /api/ apply.
  RecordingWriter call(const std::string& method, const std::string& target,
                       const std::string& body = "") {
    http::Request r(method, target);
    r.SetBody(std::make_unique<StringReader>(body), static_cast<std::int64_t>(body.size()));
    RecordingWriter w;
    if (!api) {
      api = std::make_unique<http::Mux>();
      server->routes(*api);
    }
    api->Serve(w, r);
    return w;
  }
  RecordingWriter post(const std::string& action, const nlohmann::json& body) {
    return call("POST", "/api/stacks/" + name + "/" + action, body.dump());
  }

  // Members are destroyed in reverse order, so the registry outlives the server and the temporary
  // directory outlives the manager.
  registry::FakeRegistry reg;
  testing::TempDir tmp;
  std::string root;
  std::shared_ptr<VersionsBackend> backend;
  std::shared_ptr<stack::Manager> manager;
  std::unique_ptr<Server> server;
  std::unique_ptr<http::Mux> api;
  std::string name, image, v10, v11;
};

TEST_F(StackVersions, UpdateCheckAndChanges) {
  // The tag and the digest match, so the stack is current. With one service and no rollback
  // records, neither restartsWith nor rollback appears.
  auto w = call("GET", "/api/stacks/" + name + "/update-check");
  ASSERT_EQ(w.status(), 200) << w.body;
  auto j = nlohmann::json::parse(w.body);
  EXPECT_EQ(j["state"], "current") << w.body;
  EXPECT_EQ(j["perService"], true);
  EXPECT_EQ(j["pinServices"], true);
  EXPECT_FALSE(j.contains("restartsWith"));
  EXPECT_FALSE(j.contains("rollback"));

  // A rebuild pushed under the same tag.
  auto rebuilt =
      reg.PushImage("app", "1.0", "freebsd", "amd64", {{"org.opencontainers.image.version", "1.0"}},
                    "2026-12-01T00:00:00Z");
  // After the rebuild, the tag names a new digest while the engine still runs v10, so the check
  // finds an update whose latest is the rebuilt digest.
  j = nlohmann::json::parse(call("GET", "/api/stacks/" + name + "/update-check").body);
  EXPECT_EQ(j["state"], "available");
  EXPECT_EQ(j["latest"], rebuilt);
  EXPECT_EQ(j["services"][0]["running"], v10);

  w = call("GET", "/api/stacks/" + name + "/changes?service=web");
  ASSERT_EQ(w.status(), 200) << w.body;
  // Both version labels are 1.0, so the change is classed as a rebuild; createdTo is the time
  // given to the rebuilt push.
  EXPECT_EQ(w.body, R"({"versionFrom":"1.0","versionTo":"1.0","createdTo":"2026-12-01T00:00:00Z",)"
                    R"("packages":false,"class":"rebuild",)"
                    R"("auto":{"act":false,"reason":"auto-update is off for this stack"}})"
                    "\n");
  // Without ?service= the service name is empty, and the route refuses it with 400.
  w = call("GET", "/api/stacks/" + name + "/changes");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body, name + " has no service \"\"\n");
}

TEST_F(StackVersions, UpdateCheckRestartsWithAndRollback) {
  save("services:\n  db:\n    image: " + image + ":1.0\n  app:\n    image: " + image +
           ":1.0\n    depends_on: [db]\n  worker:\n    image: " + image +
           ":1.0\n    depends_on: [app]\n",
       "",
       {{"db", {"", image + ":0.9", "sha256:older", "2026-01-01T00:00:00Z"}},
        {"app", {"", image + ":1.0", v10, "2026-01-01T00:00:00Z"}}});
  run({{"db", "1", image + ":1.0", v10, {}},
       {"app", "2", image + ":1.0", v10, {}},
       {"worker", "3", image + ":1.0", v10, {}}});
  auto w = call("GET", "/api/stacks/" + name + "/update-check");
  // ordered_json keeps the answer's key order, which the dump comparisons depend on.
  auto j = nlohmann::ordered_json::parse(w.body);
  // Each key lists the services that depend on it directly or through others: worker depends on
  // app, and app depends on db. worker has no key because nothing depends on it.
  EXPECT_EQ(j["restartsWith"].dump(), R"({"db":["app","worker"],"app":["worker"]})");
  // app's record is left out; its recorded digest, v10, is the one running now, while db's
  // differs.
  EXPECT_EQ(j["rollback"].dump(),
            R"({"db":{"ref":")" + image + R"(:0.9","at":"2026-01-01T00:00:00Z"}})");
}

TEST_F(StackVersions, SetTagRefusalsWriteNothing) {
  save("services:\n  web:\n    image: " + image + ":1.0\n  db:\n    image: " + image + ":1.0\n",
       "A=1");
  // A tag whose only build is linux/arm64, for the 409 case.
  reg.PushImage("app", "arm", "linux", "arm64");
  const stack::Stack before = stackNow();
  struct Case {
    nlohmann::json body;
    int status;
    std::string text;
  };
  // Refusals in turn: an empty or non-string tag, a tag with a newline, a tag carrying a digest,
  // no service named in a two-service stack, a service that is not there, an unknown
  // update_services entry, a build for another platform (409), and a tag the registry lacks (502).
  const Case cases[] = {
      {{{"tag", ""}}, 400, "tag required"},
      {{{"tag", 5}}, 400, "tag required"},
      {{{"tag", "1.1\nEVIL=1"}, {"service", "web"}},
       400,
       "invalid tag \"1.1\\nEVIL=1\": use letters, digits, '.', '_' or '-' (at most 128, not "
       "starting with '.' or '-')"},
      {{{"tag", "1.1@sha256:00"}, {"service", "web"}, {"update", true}}, 400, ""},
      {{{"tag", "1.1"}}, 400, "multi-service stack: name the service to retag"},
      {{{"tag", "1.1"}, {"service", "cache"}}, 400, "no service \"cache\" with an image"},
      {{{"tag", "1.1"}, {"service", "web"}, {"update", true}, {"update_services", {"nope"}}},
       400,
       name + " has no service \"nope\""},
      {{{"tag", "arm"}, {"service", "web"}},
       409,
       image + ":arm has no build for this host (freebsd/amd64) -- it is built for linux/arm64"},
      {{{"tag", "9.9"}, {"service", "web"}, {"pin", true}}, 502, ""},
  };
  for (const auto& c : cases) {
    auto w = post("set-tag", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body.dump() << ": " << w.body;
    if (!c.text.empty()) {
      EXPECT_EQ(w.body, c.text + "\n") << c.body.dump();
    }
    // Every refusal must leave compose, env and the stack lock as they were.
    auto now = stackNow();
    EXPECT_EQ(now.compose, before.compose) << c.body.dump();
    EXPECT_EQ(now.env, before.env) << c.body.dump();
    EXPECT_EQ(ops::stackOps().busyWith(name), "") << c.body.dump();
  }
}

TEST_F(StackVersions, SetTagOnABusyStackEditsNothing) {
  ops::StackHold hold = ops::stackOps().lockStackAs(name, "up");
  ASSERT_TRUE(hold);
  // The lock is held as "up", so set-tag with an update is refused before the compose text
  // changes.
  auto w = post("set-tag", {{"tag", "1.1"}, {"service", "web"}, {"update", true}});
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(stackNow().compose, "services:\n  web:\n    image: " + image + ":1.0\n");
  hold.release();
  // A refusal after the lock was taken gives it back.
  reg.PushImage("app", "arm", "linux", "arm64");
  // arm has no freebsd/amd64 build, so the platform check refuses it after the update has taken
  // the lock.
  w = post("set-tag", {{"tag", "arm"}, {"service", "web"}, {"update", true}});
  EXPECT_EQ(w.status(), 409);
  EXPECT_TRUE(ops::stackOps().lockStack(name));
  // The update output the lock started tells why, as the reply did.
  auto output = ops::actionOutput().get(name);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->action, "update");
  EXPECT_TRUE(output->done);
  EXPECT_EQ(output->text, "[error] " + w.body);
}

TEST_F(StackVersions, TextsChangedDuringTheLookupAreNotOverwritten) {
  // Runs while the registry serves the 1.1 manifest, after set-tag has read the stack and before
  // it writes, and changes env underneath it.
  reg.SetHook([&](http::ResponseWriter&, http::Request& r) {
    if (r.path().find("/manifests/1.1") != std::string::npos) {
      EXPECT_TRUE(manager->Update(name, [](stack::Stack& cur) -> Status {
        cur.env = "CHANGED=1\n";
        return Ok();
      }));
    }
    return false;
  });
  auto w = post("set-tag", {{"tag", "1.1"}, {"service", "web"}, {"pin", true}});
  // set-tag notices the change, refuses with 409, and keeps the other writer's env and the old
  // compose.
  EXPECT_EQ(w.status(), 409) << w.body;
  EXPECT_EQ(w.body, name + " was changed while quorl looked up that version; try again\n");
  auto now = stackNow();
  EXPECT_EQ(now.compose, "services:\n  web:\n    image: " + image + ":1.0\n");
  EXPECT_EQ(now.env, "CHANGED=1\n");
}

TEST_F(StackVersions, SetTagPinnedWithUpdateThenRollbackAndUnpin) {
  // No service is named; the stack has only web, so web is the one retagged.
  auto w = post("set-tag", {{"tag", "1.1"}, {"pin", true}, {"update", true}});
  ASSERT_EQ(w.status(), 200) << w.body;
  EXPECT_EQ(w.body, R"({"status":"ok","updating":true})");
  // The update runs detached, so wait for it before looking at compose, ops and the lock.
  server->detached().wait();
  EXPECT_EQ(stackNow().compose, "services:\n  web:\n    image: " + image + ":1.1@" + v11 + "\n");
  EXPECT_EQ(backend->ops, (std::vector<std::string>{"update"}));
  EXPECT_EQ(ops::stackOps().busyWith(name), "");
  EXPECT_TRUE(ops::stackOps().lockStack(name));
  auto state = manager->LoadState(name).value().value();
  ASSERT_TRUE(state.rollback.contains("web"));
  // The record keeps the image and digest that ran before the update.
  EXPECT_EQ(state.rollback["web"].ref, image + ":1.0");
  EXPECT_EQ(state.rollback["web"].digest, v10);
  // The compose text as it was when the update began, the new tag already in.
  EXPECT_EQ(state.rollback["web"].compose, image + ":1.1@" + v11);

  // Now running 1.1: a rollback pins the recorded digest and records nothing new.
  run({{"web", "id", image + ":1.1", v11, {}}});
  // Only web reaches the engine's update, and the stored records compare equal to those from
  // before.
  w = post("rollback", {{"services", {"web"}}});
  ASSERT_EQ(w.status(), 200) << w.body;
  EXPECT_EQ(stackNow().compose, "services:\n  web:\n    image: " + image + ":1.0@" + v10 + "\n");
  EXPECT_EQ(backend->updated, (std::vector<std::string>{"web"}));
  EXPECT_EQ(manager->LoadState(name).value().value().rollback, state.rollback);

  // Unpin drops the @digest and keeps the tag. A second unpin finds nothing to drop and changes
  // nothing, and a misspelled key gets the usage text.
  w = post("unpin", {{"service", "web"}});
  EXPECT_EQ(w.status(), 204) << w.body;
  EXPECT_EQ(stackNow().compose, "services:\n  web:\n    image: " + image + ":1.0\n");
  w = post("unpin", {{"service", "web"}});
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body, "web is not pinned\n");
  EXPECT_EQ(stackNow().compose, "services:\n  web:\n    image: " + image + ":1.0\n");
  EXPECT_EQ(post("unpin", {{"services", "web"}}).body, "send {\"service\": \"...\"}\n");
}

TEST_F(StackVersions, SetTagOfAVariableTagAndUnpinBackToTheVariable) {
  save("services:\n  web:\n    image: " + image + ":${TAG}\n", "TAG=1.0");
  // The tag lives in ${TAG}, so set-tag rewrites the env value and leaves the compose text alone;
  // without update, the reply has no updating member.
  auto w = post("set-tag", {{"tag", "1.1"}, {"service", "web"}});
  ASSERT_EQ(w.status(), 200) << w.body;
  EXPECT_EQ(w.body, R"({"status":"ok"})");
  EXPECT_EQ(stackNow().env, "TAG=1.1");
  EXPECT_EQ(stackNow().compose, "services:\n  web:\n    image: " + image + ":${TAG}\n");

  save("services:\n  web:\n    image: " + image + ":${TAG}@" + v11 + "\n", "TAG=1.1\n",
       {{"web", {image + ":${TAG}", image + ":1.1", v11, "t"}}});
  w = post("unpin", {{"service", "web"}});
  EXPECT_EQ(w.status(), 204) << w.body;
  // Unpin gives back the ${TAG} form, not the resolved 1.1.
  EXPECT_EQ(stackNow().compose, "services:\n  web:\n    image: " + image + ":${TAG}\n");
}

TEST_F(StackVersions, RollbackWithoutARecordChangesNothing) {
  save("services:\n  web:\n    image: " + image + ":1.1\n  db:\n    image: " + image + ":1.1\n", "",
       {{"web", {"", image + ":1.0", v10, "t"}}});
  auto before = stackNow().compose;
  // web has a record but db has none, so the whole request is refused: no compose change and no
  // engine operation.
  auto w = post("rollback", {{"services", {"web", "db"}}});
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body, name + " has no earlier image recorded for db\n");
  EXPECT_EQ(stackNow().compose, before);
  EXPECT_TRUE(backend->ops.empty());
  EXPECT_EQ(post("rollback", {{"services", nlohmann::json::array()}}).body,
            "send {\"services\": [...]}\n");
}

TEST_F(StackVersions, RegistryLookups) {
  // "latest" and 1.1 name the same index.
  reg.PushIndex("app", "latest", {{v11, "freebsd/amd64"}});
  reg.PushIndex("app", "1.1", {{v11, "freebsd/amd64"}});

  // Tags fall into trains. The latest train lists 1.1 before 1.0 and leaves out the tag latest
  // itself.
  auto w = call("GET", "/api/registry/versions?image=" + image + ":1.0");
  ASSERT_EQ(w.status(), 200) << w.body;
  EXPECT_EQ(w.body, R"({"latest":[{"version":"1.1","tag":"1.1"},{"version":"1.0","tag":"1.0"}]})"
                    "\n");
  // A second lookup of the same repository, without a tag, makes no new tag-list request.
  int asked = reg.Count("/tags/list");
  call("GET", "/api/registry/versions?image=" + image);
  EXPECT_EQ(reg.Count("/tags/list"), asked);

  // The rolling tag latest resolves to 1.1, the version tag pushed with the same index digest.
  w = call("GET", "/api/registry/rolling?image=" + image + "&train=latest");
  EXPECT_EQ(w.body, R"({"version":"1.1"})"
                    "\n");

  w = call("GET", "/api/registry/platforms?image=" + image + "&tag=1.0");
  EXPECT_EQ(w.body, R"({"platforms":["freebsd/amd64"],"host":"freebsd/amd64","runsHere":true})"
                    "\n");
  reg.PushImage("app", "arm", "linux", "arm64");
  w = call("GET", "/api/registry/platforms?image=" + image + "&tag=arm");
  EXPECT_EQ(w.body, R"({"platforms":["linux/arm64"],"host":"freebsd/amd64","runsHere":false})"
                    "\n");

  struct Case {
    std::string target, text;
  };
  const Case cases[] = {
      {"/api/registry/versions", "image query param required"},
      {"/api/registry/rolling?image=x", "image and train query params required"},
      {"/api/registry/platforms?tag=1", "image and tag query params required"},
  };
  for (const auto& c : cases) {
    w = call("GET", c.target);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body, c.text + "\n");
  }
  w = call("GET", "/api/registry/platforms?image=" + image + "&tag=nope");
  EXPECT_EQ(w.status(), 502);
}

TEST_F(StackVersions, VersionsFollowTheCatalogsTagScheme) {
  for (auto tag : {"16", "16.2", "latest"}) reg.PushImage("db", tag, "freebsd", "amd64");
  auto versions = [&] { return call("GET", "/api/registry/versions?image=" + reg.Ref("db")).body; };
  // With no catalog entry, 16 and 16.2 share the latest train, newest first.
  EXPECT_EQ(versions(),
            R"({"latest":[{"version":"16.2","tag":"16.2"},{"version":"16","tag":"16"}]})"
            "\n");
  // A catalog app that offers the variant "16" makes it a train of its own.
  std::filesystem::create_directories(root + "/catalog");
  // The catalog file goes into the cache's own directory, and the next lookup is expected to see
  // it without rebuilding the cache.
  ASSERT_TRUE(WriteFileAtomic(
      root + "/catalog/catalog.json",
      R"({"apps":[{"id":"db","image":")" + reg.Ref("db") + R"(","variants":[{"id":"16"}]}]})"));
  EXPECT_EQ(versions(), R"({"16":[],"latest":[{"version":"16.2","tag":"16.2"}]})"
                        "\n");
}

}  // namespace
}  // namespace quorl::daemon
