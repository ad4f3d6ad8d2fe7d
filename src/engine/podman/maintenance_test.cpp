// Disk usage, prune and host mounts of the podman engine against a scripted
// podman command line and a scripted libpod.
#include "engine/podman/maintenance.h"

#include <gtest/gtest.h>

#include "engine/podman/fake_pod_test.h"

namespace quorl::podman {
namespace {

using hostexec::FakeRunner;

// The exact command lines DiskUsage must run. Each listing is expected once, whatever order the
// threads reach the runner in.
const std::vector<std::string> kImages = {"podman", "images", "--format", "json"};
const std::vector<std::string> kPs = {"podman", "ps", "-a", "--external", "--format", "json"};
const std::vector<std::string> kVolumes = {"podman", "volume", "ls", "--format", "json"};
const std::vector<std::string> kUnused = {"podman", "volume", "ls", "--filter", "dangling=true",
                                          "--format", "json"};

class MaintenanceTest : public FakePodTest {};

// Builds a storage-only ps entry. An empty name leaves Names empty, so the entry is displayed by
// its id.
json storage(const std::string& name, const std::string& id) {
  json c = {{"Id", id}, {"State", "storage"}, {"Names", json::array()}};
  if (!name.empty()) c["Names"].push_back(name);
  return c;
}

// Each case scripts the four listings and checks all three rows field by field. The image sizes
// trace the percent: 600MB in use plus 400MB unused gives "400.0MB (40%)".
TEST_F(MaintenanceTest, DiskUsageRows) {
  struct Case {
    std::string name;
    std::string images, ps, volumes, unused;
    std::vector<engine::DiskRow> want;
  };
  json five = json::array();
  // Five entries, so the note names four of them and adds "and 1 more".
  for (int i = 1; i <= 5; ++i) five.push_back(storage("ext" + std::to_string(i), "id"));
  const std::string kNoteTail =
      " (appjail-* are appjail jails' image sources; *-working-container are buildah builds in "
      "progress or leftovers)";
  // "one external" mixes letter case in states to test the case-insensitive match. It shortens a
  // 16-character id to 12 and gives the volume listing output that is not JSON, which must read as
  // zero volumes.
  std::vector<Case> cases = {
      {"no images", "[]", "[]", "[]", "[]",
       {{"Images", 0, 0, "0B", "0B", 0, ""},
        {"Containers", 0, 0, "-", "0 stopped", 0, ""},
        {"Local Volumes", 0, 0, "-", "0 unused", 0, ""}}},
      {"forty per cent",
       R"([{"Size":600000000,"Containers":2},{"Size":400000000,"Containers":0}])",
       R"([{"Id":"a","Names":["web"],"State":"running"},{"Id":"b","Names":["old"],"State":"exited"}])",
       R"([{"Name":"v1"},{"Name":"v2"}])", R"([{"Name":"v2"}])",
       {{"Images", 2, 1, "1.0GB", "400.0MB (40%)", 400000000, ""},
        {"Containers", 2, 1, "-", "1 stopped", 1, ""},
        {"Local Volumes", 2, 1, "-", "1 unused", 1, ""}}},
      {"one external", "[]",
       R"([{"Id":"a","Names":["web"],"State":"Running"},{"Id":"0123456789abcdef","Names":[],"State":"Storage"}])",
       "not json", "[]",
       {{"Images", 0, 0, "0B", "0B", 0,
         "Held by 1 external container, which prune leaves alone: 0123456789ab" + kNoteTail},
        {"Containers", 1, 1, "-", "0 stopped", 0, ""},
        {"Local Volumes", 0, 0, "-", "0 unused", 0, ""}}},
      {"five external", "[]", five.dump(), "[]", "[]",
       {{"Images", 0, 0, "0B", "0B", 0,
         "Held by 5 external containers, which prune leaves alone: ext1, ext2, ext3, ext4 and 1 "
         "more" + kNoteTail},
        {"Containers", 0, 0, "-", "0 stopped", 0, ""},
        {"Local Volumes", 0, 0, "-", "0 unused", 0, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own runner and backend, so one case's expectations cannot affect another.
    FakeRunner runner;
    runner.Expect(kImages, FakeRunner::Ok(c.images));
    runner.Expect(kPs, FakeRunner::Ok(c.ps));
    runner.Expect(kVolumes, FakeRunner::Ok(c.volumes));
    runner.Expect(kUnused, FakeRunner::Ok(c.unused));
    HostDeps d;
    d.runner = &runner;
    d.probes = quietProbes();
    Backend b(pod_.socket(), d);
    auto rows = b.DiskUsage(Context::Background());
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    ASSERT_EQ(rows->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const auto& got = (*rows)[i];
      const auto& want = c.want[i];
      EXPECT_EQ(got.type, want.type);
      EXPECT_EQ(got.total, want.total) << want.type;
      EXPECT_EQ(got.active, want.active) << want.type;
      EXPECT_EQ(got.size, want.size) << want.type;
      EXPECT_EQ(got.reclaimable, want.reclaimable) << want.type;
      EXPECT_EQ(got.rawReclaimable, want.rawReclaimable) << want.type;
      EXPECT_EQ(got.note, want.note) << want.type;
    }
  }
}

TEST_F(MaintenanceTest, DiskUsageFailsOnlyWithTheImageListing) {
  // The ps listing fails as well; the error must still come from the image listing and start
  // "podman images: ".
  runner_.Expect(kImages, FakeRunner::Exit(125, "Error: cannot reach storage\n"));
  runner_.Expect(kPs, FakeRunner::Exit(125));
  runner_.Expect(kVolumes, FakeRunner::Ok("[]"));
  runner_.Expect(kUnused, FakeRunner::Ok("[]"));
  auto rows = backend()->DiskUsage(Context::Background());
  ASSERT_FALSE(rows.has_value());
  EXPECT_TRUE(rows.error().message().starts_with("podman images: ")) << rows.error().message();

  // A second backend where the image listing succeeds but its output is not JSON, which must also
  // fail the call.
  FakeRunner garbled;
  garbled.Expect(kImages, FakeRunner::Ok("{not json"));
  garbled.Expect(kPs, FakeRunner::Ok("[]"));
  garbled.Expect(kVolumes, FakeRunner::Ok("[]"));
  garbled.Expect(kUnused, FakeRunner::Ok("[]"));
  HostDeps d;
  d.runner = &garbled;
  d.probes = quietProbes();
  Backend b(pod_.socket(), d);
  EXPECT_FALSE(b.DiskUsage(Context::Background()).has_value());
}

TEST_F(MaintenanceTest, PruneRunsTheChosenCommandsInOrder) {
  struct Case {
    std::string name;
    engine::PruneOptions opts;
    std::vector<std::string> want;
  };
  // The "images and all images" case checks that only the -a prune runs when both flags are set.
  std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"images and all images run once", {.images = true, .allImages = true},
       {"podman image prune -a -f"}},
      {"images alone", {.images = true}, {"podman image prune -f"}},
      {"everything",
       {.containers = true, .images = true, .volumes = true, .networks = true, .build = true},
       {"podman container prune -f", "podman image prune -f", "podman network prune -f",
        "podman system prune --build -f", "podman volume prune -f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    // Every command succeeds with empty output, so only the recorded command lines are checked.
    runner.SetHandler([](const FakeRunner::Call&) { return FakeRunner::Ok(); });
    HostDeps d;
    d.runner = &runner;
    d.probes = quietProbes();
    Backend b(pod_.socket(), d);
    auto report = b.Prune(Context::Background(), c.opts);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(runner.CommandLines(), c.want);
    // When no command runs, both the transcript and the reclaimed text stay empty.
    if (c.want.empty()) {
      EXPECT_EQ(report->output, "");
      EXPECT_EQ(report->reclaimed, "");
    }
  }
}

TEST_F(MaintenanceTest, PruneKeepsGoingPastAFailureAndReportsTheLastSpaceFreed) {
  // The order of options here does not matter; the transcript follows the engine's order:
  // container, then build, then volume.
  runner_.Expect({"podman", "container", "prune", "-f"},
                 FakeRunner::Ok("abc\nTotal reclaimed space: 12.5MB\n"));
  runner_.Expect({"podman", "system", "prune", "--build", "-f"},
                 FakeRunner::Exit(125, "Error: unknown flag: --build\n"));
  runner_.Expect({"podman", "volume", "prune", "-f"},
                 FakeRunner::Ok("Total reclaimed space: 0B\n"));
  auto report = backend()->Prune(Context::Background(),
                                 {.containers = true, .volumes = true, .build = true});
  ASSERT_TRUE(report.has_value());
  // The volume prune's "0B" is later but frees nothing, so the container prune's 12.5MB is
  // reported.
  EXPECT_EQ(report->reclaimed, "12.5MB");
  const auto& out = report->output;
  // Each command block is "$ command", its output, then a blank line.
  EXPECT_TRUE(out.starts_with("$ podman container prune -f\nabc\nTotal reclaimed space: 12.5MB\n\n"))
      << out;
  // The failing build prune keeps its error output, and a [warn] line follows it.
  auto build = out.find("$ podman system prune --build -f\nError: unknown flag: --build\n[warn] ");
  EXPECT_NE(build, std::string::npos) << out;
  // The volume prune still runs after the failure and appears later in the transcript.
  EXPECT_GT(out.find("$ podman volume prune -f\nTotal reclaimed space: 0B\n\n"), build) << out;
  EXPECT_TRUE(out.ends_with("0B\n\n")) << out;
}

TEST(ReclaimedText, TakesTheLastThatFreedSomething) {
  struct Case {
    std::string output, want;
  };
  // The third case checks that matching ignores case and that extra spaces after the colon are
  // absorbed.
  std::vector<Case> cases = {
      {"", ""},
      {"Total reclaimed space: 0B\n", ""},
      {"total RECLAIMED space:   1.2GB\nTotal reclaimed space: 0B\n", "1.2GB"},
      {"Total reclaimed space: 3kB\nTotal reclaimed space: 7MB\n", "7MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(reclaimedText(c.output), c.want) << c.output;
}

TEST(ExternalNames, FirstNameOrShortId) {
  // The running entry is left out. An empty first name falls back to the short id even though a
  // second name exists, and "short" is kept whole because it has fewer than 12 characters.
  std::vector<psEntry> list = {{{"web"}, "aaaa", "running"},
                               {{"", "x"}, "0123456789abcdef", "STORAGE"},
                               {{}, "short", "storage"},
                               {{"build-working-container"}, "b", "storage"}};
  EXPECT_EQ(externalNames(list),
            (std::vector<std::string>{"0123456789ab", "short", "build-working-container"}));
}

TEST_F(MaintenanceTest, HostMountsCleansAndKeepsDuplicates) {
  pod_.setContainers(json::array({{{"Id", "a"}}, {{"Id", "b"}}, {{"Id", "gone"}}}));
  // The relative source "named" is dropped. The trailing slash and the doubled slash in b both
  // clean to the same path, which is kept twice.
  pod_.setInspect("a", {{"Mounts", {{{"Source", "/srv/media/"}}, {{"Source", "named"}}}}});
  pod_.setInspect("b", {{"Mounts", {{{"Source", "/srv//media"}}, {{"Source", "/x/./y/../z"}}}}});
  // "gone" answers 404: removed after the list, it mounts nothing.
  auto mounts = backend()->HostMounts(Context::Background());
  ASSERT_TRUE(mounts.has_value()) << mounts.error().message();
  // "/x/./y/../z" cleans to "/x/z". "gone" has no scripted inspect, so it is skipped instead of
  // failing the call.
  EXPECT_EQ(*mounts, (std::vector<std::string>{"/srv/media", "/srv/media", "/x/z"}));
}

TEST_F(MaintenanceTest, HostMountsFailsOnAnyOtherInspectFailure) {
  pod_.setContainers(json::array({{{"Id", "a"}}, {{"Id", "b"}}}));
  pod_.setInspect("a", {{"Mounts", json::array()}});
  // A 500 from one inspect fails the whole call, even though container a inspected fine.
  pod_.pin("containers/b/json", 500, "{}");
  auto mounts = backend()->HostMounts(Context::Background());
  ASSERT_FALSE(mounts.has_value());
  EXPECT_EQ(mounts.error().message(), "inspect b: 500 Internal Server Error");

  // A failing list call fails before any container is inspected.
  pod_.pin("containers/json", 503, "");
  mounts = backend()->HostMounts(Context::Background());
  ASSERT_FALSE(mounts.has_value());
  EXPECT_EQ(mounts.error().message(),
            "libpod containers/json: unexpected status 503 Service Unavailable");
}

}  // namespace
}  // namespace quorl::podman
