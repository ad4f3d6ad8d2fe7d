// Adoption on podman against a scripted libpod: what is listed, how compose
// projects are gathered, the refusals, and the removal of an original.
#include <gtest/gtest.h>

#include "engine/podman/backend.h"
#include "engine/podman/fake_pod_test.h"

namespace quorl::podman {
namespace {

using hostexec::FakeRunner;

// Declares nothing of its own; pod_, runner_ and backend() come from FakePodTest.
class AdoptTest : public FakePodTest {};

// An empty name leaves Names as an empty array, which makes a container with no project drop out
// of the listing.
json container(const std::string& id, const std::string& name, const std::string& state,
               json labels = json::object(), const std::string& image = "img") {
  json c = {
      {"Id", id}, {"Image", image}, {"State", state}, {"Labels", labels}, {"Names", json::array()}};
  if (!name.empty()) c["Names"].push_back(name);
  return c;
}

json inspectWith(std::vector<std::string> cmd, json mounts = json::array()) {
  return {{"Config", {{"CreateCommand", cmd}}}, {"Mounts", mounts}};
}

TEST_F(AdoptTest, ListsPlainContainersThenProjectsAndLeavesOutOwnedOnes) {
  // The config_files value carries surrounding spaces, which splitFiles is expected to trim.
  json shop = {{"io.podman.compose.project", "shop"},
               {"com.docker.compose.project.config_files", " /srv/a/compose.yml "},
               {"com.docker.compose.project.working_dir", "/srv/a"},
               {"PODMAN_SYSTEMD_UNIT", "shop.service"}};
  json shopDb = shop;
  // db gets its service from the compose label and web from the podman one; the expected services
  // show both labels are read.
  shopDb["com.docker.compose.service"] = "db";
  json shopWeb = shop;
  shopWeb["io.podman.compose.service"] = "web";
  json owned = {{"com.docker.compose.project", "mine"}};
  // Listing order matters. Plain containers keep it, and p1 comes first, so the project's image is
  // postgres:16 and its state starts as exited until p2 raises it to running.
  pod_.setContainers(json::array({
      container("p1", "shop_db_1", "exited", shopDb, "postgres:16"),
      container("c1", "web", "running", json::object(), "localhost/busybox:test"),
      container("x", "", "running"),  // no name, no project: not listed
      container("p2", "shop_web_1", "running", shopWeb, "web:1"),
      container("k", "kept", "running"),
      container("m", "mine_app_1", "running", owned),
      container("c2", "old", "exited"),
  }));
  pod_.setInspect("c1",
                  inspectWith({"podman", "run", "-d", "--name", "web", "img"},
                              {{{"Type", "volume"}, {"Name", "data"}, {"Destination", "/data"}},
                               {{"Type", "bind"}, {"Source", "/srv"}, {"Destination", "/srv"}}}));
  // Without a CreateCommand, c2 ends up unadoptable. x and the owned k and m never reach the
  // inspect stage.
  pod_.setInspect("c2", {{"Config", json::object()}});  // podman kept no run command

  std::vector<std::pair<std::string, std::string>> asked;
  auto got = backend()->UnmanagedContainers(Context::Background(),
                                            [&](const std::string& n, const std::string& p) {
                                              asked.emplace_back(n, p);
                                              return n == "kept" || p == "mine";
                                            });
  ASSERT_TRUE(got) << got.error().message();
  // The three entries are web, old and the shop project: x has no name, and kept and mine are
  // owned.
  ASSERT_EQ(got->size(), 3u);
  const auto& web = (*got)[0];
  EXPECT_EQ(web.id, "c1");
  EXPECT_EQ(web.name, "web");
  EXPECT_EQ(web.state, "running");
  // All six words of the recorded create command.
  EXPECT_EQ(web.runArgs.size(), 6u);
  EXPECT_EQ(web.unadoptable, "");
  // Only the volume mount is kept; the bind mount is dropped.
  ASSERT_EQ(web.volumes.size(), 1u);
  EXPECT_EQ(web.volumes[0].name, "data");
  EXPECT_EQ(web.volumes[0].destination, "/data");

  const auto& old = (*got)[1];
  EXPECT_EQ(old.name, "old");
  EXPECT_EQ(old.unadoptable, "podman kept no run command for this container");

  const auto& p = (*got)[2];
  EXPECT_EQ(p.id, "project:shop");
  EXPECT_EQ(p.name, "shop");
  EXPECT_EQ(p.project, "shop");
  EXPECT_EQ(p.image, "postgres:16");
  EXPECT_EQ(p.state, "running");
  EXPECT_EQ(p.services, (std::vector<std::string>{"db", "web"}));
  EXPECT_EQ(p.composeFiles, (std::vector<std::string>{"/srv/a/compose.yml"}));
  EXPECT_EQ(p.workDir, "/srv/a");
  EXPECT_EQ(p.unit, "shop.service");
  EXPECT_EQ(p.unadoptable, "");
  // Projects are never inspected, so an empty runArgs here does not make a project unadoptable.
  EXPECT_TRUE(p.runArgs.empty());

  // Plain containers by first name with no project, projects by name twice.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"shop", "shop"},
                                                                     {"web", ""},
                                                                     {"shop", "shop"},
                                                                     {"kept", ""},
                                                                     {"mine", "mine"},
                                                                     {"old", ""}}));
}

TEST_F(AdoptTest, ProjectsWithoutOneUsableComposeFile) {
  const struct {
    const char* what;
    json labels;
    std::string want;
  } rows[] = {
      {"no working folder",
       {{"io.podman.compose.project", "a"}, {"com.docker.compose.project.config_files", "x.yml"}},
       "podman did not record where this project's compose file is"},
      {"empty files",
       {{"io.podman.compose.project", "a"},
        {"com.docker.compose.project.working_dir", "/srv/a"},
        {"com.docker.compose.project.config_files", " , "}},
       "podman did not record where this project's compose file is"},
      {"two files",
       {{"io.podman.compose.project", "a"},
        {"com.docker.compose.project.working_dir", "/srv/a"},
        {"com.docker.compose.project.config_files", " /srv/a/compose.yml ,  /srv/a/override.yml "}},
       "made from several compose files (/srv/a/compose.yml, /srv/a/override.yml); import takes "
       "one"},
      {"empty podman label falls back",
       {{"io.podman.compose.project", ""},
        {"com.docker.compose.project", "a"},
        {"com.docker.compose.project.working_dir", "/srv/a"},
        {"com.docker.compose.project.config_files", "compose.yml"}},
       ""},
  };
  // Each row lists one container alone, so the project's state is that container's exited state.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    pod_.setContainers(json::array({container("p", "a_1", "exited", row.labels)}));
    // A null managed test rules nothing out.
    auto got = backend()->UnmanagedContainers(Context::Background(), nullptr);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].id, "project:a");
    EXPECT_EQ((*got)[0].state, "exited");
    EXPECT_EQ((*got)[0].unadoptable, row.want);
  }
}

TEST_F(AdoptTest, ListingFailuresAndInspectFailures) {
  // A 503 on the listing fails the whole call.
  pod_.pin("containers/json", 503, "");
  auto got = backend()->UnmanagedContainers(Context::Background(), nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "libpod containers/json: unexpected status 503 Service Unavailable");

  // A 200 with an unparsable body is also a failure, reported as a decode error.
  pod_.pin("containers/json", 200, "not json");
  got = backend()->UnmanagedContainers(Context::Background(), nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("decode containers: ")) << got.error().message();

  pod_.unpin("containers/json");
  pod_.setContainers(json::array({container("gone", "gone", "exited")}));
  // A failed inspect does not fail the listing; the container is only marked unadoptable.
  pod_.pin("containers/gone/json", 404, "{}");
  got = backend()->UnmanagedContainers(Context::Background(), nullptr);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].unadoptable, "podman kept no run command for this container");

  // Called directly, createCommand passes the inspect error on.
  auto cmd = createCommand(*backend(), Context::Background(), "gone");
  ASSERT_FALSE(cmd);
  EXPECT_EQ(cmd.error().message(), "inspect: 404 Not Found");
}

// Forty containers are shared among at most eight workers. Each run command must still match its
// own container, and the listing order must hold.
TEST_F(AdoptTest, ManyContainersAreAllInspected) {
  json list = json::array();
  for (int i = 0; i < 40; ++i) {
    std::string id = "c" + std::to_string(i);
    list.push_back(container(id, "n" + std::to_string(i), "running"));
    pod_.setInspect(id, inspectWith({"podman", "run", "img" + std::to_string(i)}));
  }
  pod_.setContainers(list);
  auto got = backend()->UnmanagedContainers(Context::Background(), nullptr);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 40u);
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ((*got)[i].name, "n" + std::to_string(i));
    ASSERT_EQ((*got)[i].runArgs.back(), "img" + std::to_string(i));
  }
}

TEST_F(AdoptTest, RemoveContainerReportsPodmansWords) {
  // The fake runner expects this exact argument list.
  runner_.Expect({"podman", "rm", "-f", "abc"}, FakeRunner::Ok(""));
  EXPECT_TRUE(backend()->RemoveContainer(Context::Background(), "abc"));

  runner_.Expect({"podman", "rm", "-f", "nope"},
                 FakeRunner::Exit(1, "Error: no container with name or ID \"nope\" found\n"));
  auto st = backend()->RemoveContainer(Context::Background(), "nope");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "podman rm -f nope: exit status 1: Error: no container with name or ID \"nope\" "
            "found\n");

  // The "--all" call is refused with kInvalid, and no runner expectation is set for it.
  st = backend()->RemoveContainer(Context::Background(), "--all");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kInvalid));
}

}  // namespace
}  // namespace quorl::podman
