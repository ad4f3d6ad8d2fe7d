// Listing and adopting against a scripted adopting engine and a store in a
// temporary folder.
#include "adopt/adopt.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/forwarding.h"
#include "engine/unavailable.h"
#include "hostexec/fake_runner.h"
#include "stack/test_support.h"

namespace quorl::adopt {
namespace {

using hostexec::FakeRunner;
using stack::testing::ReadText;
using stack::testing::TempDir;

// Implements the two Adopter methods over engine::Unavailable("fake"). Tests steer it through
// entries, failList and failRemove, and read back removed.
class FakeAdopter : public engine::Forwarding, public engine::Adopter {
 public:
  FakeAdopter() : engine::Forwarding(engine::Unavailable("fake")) {}
  Result<std::vector<engine::Unmanaged>> UnmanagedContainers(
      const ContextPtr&, const engine::ManagedTest& managed) override {
    if (failList) return Fail("libpod containers/json: unexpected status 500");
    std::vector<engine::Unmanaged> out;
    for (const auto& u : entries) {
      // Compose entries are tested by project name, plain ones by name with an empty project, so a
      // stack named after a project hides it.
      bool owned = u.project.empty() ? managed(u.name, "") : managed(u.project, u.project);
      if (!owned) out.push_back(u);
    }
    return out;
  }
  // The id is recorded even when removal fails, so a test can see that removal was attempted.
  quorl::Status RemoveContainer(const ContextPtr&, const std::string& id) override {
    std::lock_guard lk(mu);
    removed.push_back(id);
    if (failRemove) return Fail("podman rm -f " + id + ": exit status 1: boom");
    return {};
  }
  std::vector<engine::Unmanaged> entries;
  bool failList = false;
  bool failRemove = false;
  std::mutex mu;
  std::vector<std::string> removed;
};

class FakeHost : public Host {
 public:
  // clock_ is declared before store_, so it is constructed before the store receives it.
  explicit FakeHost(const std::string& dir) : store_(dir, clock_) {}
  stack::Manager& store() override { return store_; }
  // Engines are returned in list order; an unknown name gets null from backend(), which Adopt
  // turns into a 400.
  std::vector<std::pair<std::string, engine::BackendPtr>> engines() override { return list; }
  engine::BackendPtr backend(const std::string& e) override {
    for (auto& [n, b] : list) {
      if (n == e) return b;
    }
    return nullptr;
  }
  std::string defaultEngine() override { return "podman"; }
  std::optional<WebPortHint> webHint(const ContextPtr&, const engine::BackendPtr&,
                                     const std::string&, const std::string&,
                                     const std::string&) override {
    // Whatever the test put in hint is returned for any service.
    return hint;
  }
  void copyAppIcon(const std::string&, const std::string&) override {}
  // Records the stack name instead of starting anything.
  void startDetached(const std::string& s) override { started.push_back(s); }
  hostexec::Runner& runner() override { return runner_; }
  Clock& clock() override { return clock_; }

  std::vector<std::pair<std::string, engine::BackendPtr>> list;
  std::optional<WebPortHint> hint;
  std::vector<std::string> started;

 private:
  FakeClock clock_;
  stack::Manager store_;
  FakeRunner runner_;
};

engine::Unmanaged plainEntry(const std::string& id, const std::string& name,
                             const std::string& state, std::vector<std::string> args) {
  engine::Unmanaged u;
  u.id = id;
  u.name = name;
  u.image = "img";
  u.state = state;
  u.runArgs = std::move(args);
  // An entry without run arguments gets an unadoptable reason, which List reports as that entry's
  // "error".
  if (u.runArgs.empty()) u.unadoptable = "podman kept no run command for this container";
  return u;
}

class AdoptFlow : public ::testing::Test {
 protected:
  AdoptFlow() : host(dir.path()) {
    // Entry db has the id "web", the same as c1's name, to test which match wins.
    pod->entries = {
        plainEntry("c1", "web", "running",
                   {"podman", "run", "-d", "--name", "web", "-v", "data:/data", "busybox"}),
        plainEntry("c2", "old", "exited", {}),
        plainEntry("web", "db", "exited", {"podman", "run", "--name", "db", "mariadb:11"}),
        plainEntry("c4", "cache", "exited", {"podman", "run", "redis:7"}),
    };
    engine::Unmanaged shop;
    shop.id = "project:shop";
    shop.name = shop.project = "shop";
    shop.state = "running";
    // The project's proposal is given ready-made in spec.
    shop.spec = engine::AdoptSpec{"shop", "services:\n  a:\n    image: a\n", "", "", "", "", {}};
    shop.composeFiles = {"/srv/shop/compose.yml"};
    pod->entries.push_back(shop);
    // "none" is not an Adopter, so List and Names skip it and Adopt refuses it.
    host.list = {{"podman", pod},
                 {"none", std::make_shared<engine::Forwarding>(engine::Unavailable("none"))}};
  }
  std::expected<Answer, Refusal> adopt(Request r) { return Adopt(host, Context::Background(), r); }
  TempDir dir;
  std::shared_ptr<FakeAdopter> pod = std::make_shared<FakeAdopter>();
  FakeHost host;
};

TEST_F(AdoptFlow, ListShowsProposalsAndErrorsAndNamesOnlyTheAdoptable) {
  auto list = List(host, Context::Background());
  // Five entries: c2 is listed with only its error, and c2 is the one left out of Names.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0]["id"], "c1");
  EXPECT_EQ(list[0]["engine"], "podman");
  EXPECT_EQ(list[0]["service"], "busybox");
  EXPECT_TRUE(list[0]["compose"].get<std::string>().starts_with("services:\n  busybox:\n"));
  EXPECT_FALSE(list[0].contains("notes"));
  EXPECT_EQ(list[1]["error"], "podman kept no run command for this container");
  EXPECT_FALSE(list[1].contains("service"));
  EXPECT_FALSE(list[1].contains("compose"));
  EXPECT_EQ(list[4]["composeFiles"], nlohmann::ordered_json::array({"/srv/shop/compose.yml"}));
  EXPECT_EQ(list[4].begin().key(), "id");

  EXPECT_EQ(Names(host, Context::Background()),
            (std::vector<std::string>{"web", "db", "cache", "shop"}));

  // A failing listing drops the engine from both calls instead of failing them.
  pod->failList = true;
  EXPECT_EQ(List(host, Context::Background()), nlohmann::ordered_json::array());
  EXPECT_TRUE(Names(host, Context::Background()).empty());
}

TEST_F(AdoptFlow, Refusals) {
  const struct {
    const char* what;
    Request req;
    Refusal want;
  } rows[] = {
      {"no container", {"", "", "", false}, {400, "container required"}},
      {"unknown engine", {"web", "nope", "", false}, {400, "engine not available: nope"}},
      {"engine that cannot adopt",
       {"web", "none", "", false},
       {400, "engine none can't adopt containers"}},
      {"unknown container", {"ghost", "", "", false}, {404, "no unmanaged container ghost"}},
      {"no proposal",
       {"old", "", "", true},
       {409, "podman kept no run command for this container"}},
      {"project with replace",
       {"project:shop", "", "", true},
       {400, "a compose project is imported as it runs; there is nothing to replace"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto got = adopt(row.req);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), row.want);
  }
  // A listing failure in Adopt is a 502, with nothing removed and no stack saved.
  pod->failList = true;
  auto got = adopt({"web", "", "", false});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 502);
  EXPECT_TRUE(pod->removed.empty());
  EXPECT_TRUE(host.store().List()->empty());
}

TEST_F(AdoptFlow, SideBySideByNameOrId) {
  // "web" is the id of db and the name of c1: the first in the list wins.
  auto got = adopt({"web", "", "  ", false});
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->id, "web");
  EXPECT_EQ(got->service, "busybox");
  EXPECT_FALSE(got->started);
  EXPECT_FALSE(got->replaced);
  EXPECT_EQ(AnswerJSON(*got).dump(),
            R"({"id":"web","notes":null,"replaced":false,"service":"busybox","started":false})");
  auto st = host.store().Get("web");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->compose.starts_with("services:\n  busybox:\n")) << st->compose;
  // The env comes from the proposal the fake runner's setup yields, not from the request.
  EXPECT_EQ(st->env, "TZ=UTC\n");
  ASSERT_TRUE(st->state);
  EXPECT_EQ(st->state->origin.type, "adopted");
  EXPECT_EQ(st->state->origin.app_id, "busybox");
  EXPECT_EQ(st->state->desired_state, "stopped");
  EXPECT_EQ(st->state->engine, "podman");
  EXPECT_EQ(st->state->display_name, "web");
  EXPECT_FALSE(st->state->installed_at.empty());
  EXPECT_TRUE(pod->removed.empty());

  // By id, under a wanted name; the name is made unique.
  host.hint = WebPortHint{"8080", false};
  // c4 is "cache"; the wanted "Web" becomes the unique stack name "web-2", while the display name
  // keeps "Web".
  got = adopt({"c4", "", "Web", false});
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->id, "web-2");
  st = host.store().Get("web-2");
  EXPECT_EQ(st->state->display_name, "Web");
  EXPECT_TRUE(st->compose.ends_with("x-quorl:\n  web_port: \"8080\"\n")) << st->compose;
}

TEST_F(AdoptFlow, ReplaceRemovesAndStartsWhatWasRunning) {
  // c1 was running, so it is removed, its stack is started, and its desired state is saved as
  // running.
  auto got = adopt({"web", "", "", true});
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_TRUE(got->started);
  EXPECT_TRUE(got->replaced);
  EXPECT_EQ(pod->removed, (std::vector<std::string>{"c1"}));
  EXPECT_EQ(host.started, (std::vector<std::string>{"web"}));
  EXPECT_EQ(host.store().LoadState("web")->value().desired_state, "running");

  // A stopped container is replaced and left stopped.
  got = adopt({"cache", "", "", true});
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_FALSE(got->started);
  EXPECT_EQ(host.store().LoadState("cache")->value().desired_state, "stopped");
  EXPECT_EQ(host.started.size(), 1u);

  pod->failRemove = true;
  // db's id is "web", which is why the error names "podman rm -f web"; the stack stays despite the
  // 502.
  got = adopt({"db", "", "", true});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 502);
  EXPECT_EQ(got.error().text,
            "stack db created, but removing the old container failed: podman rm -f web: exit "
            "status 1: boom");
  EXPECT_TRUE(host.store().Get("db"));
}

TEST_F(AdoptFlow, ReplaceRefusedWhenVolumesWouldBeLeftBehind) {
  // Only the volume the compose does not mount, 3f9a0c, is named in the refusal.
  pod->entries[0].volumes = {{"data", "/data"}, {"3f9a0c", "/var/lib/mysql"}};
  auto got = adopt({"web", "", "", true});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 409);
  EXPECT_NE(got.error().text.find("/var/lib/mysql (volume 3f9a0c)"), std::string::npos)
      << got.error().text;
  EXPECT_EQ(got.error().text.find("/data (volume data)"), std::string::npos);
  EXPECT_TRUE(pod->removed.empty());
  EXPECT_TRUE(host.store().List()->empty());

  // Side by side nothing is lost: it is allowed.
  EXPECT_TRUE(adopt({"web", "", "", false}));
}

TEST_F(AdoptFlow, ComposeProjectKeepsItsName) {
  // The wanted name becomes only the display name. The state is running because the project was
  // running, yet nothing is started, since there was no replace.
  auto got = adopt({"project:shop", "", "Shop Front", false});
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->id, "shop");
  EXPECT_FALSE(got->started);
  auto state = host.store().LoadState("shop")->value();
  EXPECT_EQ(state.desired_state, "running");
  EXPECT_EQ(state.display_name, "Shop Front");
  EXPECT_TRUE(pod->removed.empty());

  // Now owned by a stack, the project is no longer listed.
  auto again = adopt({"project:shop", "", "", false});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (Refusal{404, "no unmanaged container project:shop"}));
}

TEST_F(AdoptFlow, ComposeProjectWhoseNameIsTakenWritesNothing) {
  // A stack whose name differs only in case holds the project's name on disk.
  stack::Stack other;
  other.name = "Shop";
  other.compose = "services: {}\n";
  ASSERT_TRUE(host.store().Save(other));
  auto got = adopt({"project:shop", "", "", false});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            (Refusal{409, "a stack named shop already exists; the project keeps its name"}));
  EXPECT_EQ(host.store().List()->size(), 1u);

  // The name "Bad Name" fails ValidName, so the project cannot keep it.
  pod->entries.back().project = pod->entries.back().name = "Bad Name";
  pod->entries.back().id = "project:Bad Name";
  got = adopt({"project:Bad Name", "", "", false});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (Refusal{409, "the project's name Bad Name cannot be a stack name"}));
}

TEST_F(AdoptFlow, DirectorProposalGetsItsProjectLineFirstAndItsTemplate) {
  engine::Unmanaged jail;
  jail.id = jail.name = "jail1";
  jail.state = "exited";
  // Fields are in the order service, compose, env, director, makejail, template and notes, as the
  // expectations below read them.
  jail.spec =
      engine::AdoptSpec{"app", "", "A=1\n", "options: []\nservices: {}\n", "", "x\n\n\n", {"note"}};
  pod->entries = {jail};
  auto got = adopt({"jail1", "", "", false});
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(AnswerJSON(*got)["notes"], nlohmann::ordered_json::array({"note"}));
  auto st = host.store().Get("jail1");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->env, "DIRECTOR_PROJECT=jail1\nA=1\n");
  EXPECT_EQ(ReadText(st->dir + "/template.conf"), "x\n");
}

}  // namespace
}  // namespace quorl::adopt
