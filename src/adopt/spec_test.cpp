// The proposal of one entry: the order of its sources, the import of a
// compose project, the unit probe and the banner pass.
#include "adopt/spec.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "hostexec/fake_runner.h"
#include "stack/test_support.h"

namespace quorl::adopt {
namespace {

using hostexec::FakeRunner;
using stack::testing::TempDir;
using stack::testing::WriteText;

// The exact argv the probe should produce for the fixture's unit; it is used both for fake
// expectations and for the argv check.
const std::vector<std::string> kIsEnabled = {"systemctl", "is-enabled", "shop.service"};

// A compose project "shop" in dir with the given files and unit shop.service; it has no spec, run
// arguments or refusal, so only the import path applies.
engine::Unmanaged project(const std::string& dir, std::vector<std::string> files) {
  engine::Unmanaged u;
  u.id = "project:shop";
  u.name = u.project = "shop";
  u.workDir = dir;
  u.composeFiles = std::move(files);
  u.unit = "shop.service";
  return u;
}

// Sources are added to one entry step by step, so each step shows which source now wins over the
// ones before it.
TEST(AdoptSpec, SourcesInOrder) {
  FakeRunner runner;
  engine::Unmanaged u;
  u.name = "web";
  u.runArgs = {"podman", "run", "--name", "web", "busybox"};
  auto spec = AdoptSpec(Context::Background(), runner, u);
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->service, "busybox");
  // With only run arguments, service and env come from the run-argument conversion: the image name
  // and a TZ line.
  EXPECT_EQ(spec->env, "TZ=UTC\n");

  // The positional fields put "jail" in service and "tmpl" in templateConf; the spec now beats the
  // run arguments still set on u.
  u.spec = engine::AdoptSpec{"jail", "services: {}\n", "A=1\n", "", "", "tmpl", {"n"}};
  spec = AdoptSpec(Context::Background(), runner, u);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->service, "jail");
  EXPECT_EQ(spec->templateConf, "tmpl");

  // The refusal is checked before everything else, so it beats both the spec and the run
  // arguments, and its text becomes the error message verbatim.
  u.unadoptable = "podman kept no run command for this container";
  spec = AdoptSpec(Context::Background(), runner, u);
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().message(), "podman kept no run command for this container");

  engine::Unmanaged bare;
  bare.name = "bare";
  spec = AdoptSpec(Context::Background(), runner, bare);
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().message(), "nothing recorded to recreate bare from");

  // A line that is neither run nor create fails inside the conversion, and that message is passed
  // through as is.
  bare.runArgs = {"podman", "exec", "x"};
  spec = AdoptSpec(Context::Background(), runner, bare);
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().message(), "not a podman run or create line: podman exec x");
}

// A relative compose name, a .env file and an enabled unit together yield both notes, in that
// order.
TEST(ImportSpec, CopiesTheProjectsFileWithAbsolutePaths) {
  TempDir dir;
  WriteText(dir / "compose.yml",
            "services:\n  web:\n    image: web:1\n    volumes:\n      - ./data:/data\n");
  WriteText(dir / ".env", "PORT=8080\n");
  FakeRunner runner;
  // The fake answers this exact probe with "enabled", which produces the unit note.
  runner.Expect(kIsEnabled, FakeRunner::Ok("enabled\n"));
  auto spec = ImportSpec(Context::Background(), runner, project(dir.path(), {"compose.yml"}));
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->service, "shop");
  // "./data" must now appear as the temp folder's absolute data path.
  EXPECT_NE(spec->compose.find(dir.path() + "/data:/data"), std::string::npos) << spec->compose;
  EXPECT_EQ(spec->env, "PORT=8080\n");
  EXPECT_EQ(spec->notes,
            (std::vector<std::string>{
                "Imported from " + dir.path() +
                    "/compose.yml; that file stays where it is, quorl keeps its own copy.",
                "The systemd unit shop.service also runs this project: turn it off (systemctl "
                "disable --now shop.service), or both will start it."}));
}

// Every row must fail with the read prefix, proving that the refusal comes from the compose-file
// read and not from a later step.
TEST(ImportSpec, ReadsOnlyComposeFiles) {
  TempDir dir;
  WriteText(dir / "secret.txt", "services: {}\n");
  // Writing a file inside compose.yaml makes compose.yaml a folder, so it passes the name check
  // but fails the regular-file check.
  WriteText(dir / "compose.yaml/inner", "");  // a folder with a compose name
  FakeRunner runner;
  // Every probe exits with 1, so the unit never counts as enabled and no unit note is added.
  runner.SetHandler([](const FakeRunner::Call&) { return FakeRunner::Exit(1, "", "disabled\n"); });
  const struct {
    std::string file;
    std::string wantPrefix;
  } rows[] = {
      {"secret.txt", "read the project's compose file: "},
      {"/etc/passwd", "read the project's compose file: /etc/passwd is not a compose file"},
      {"compose.yaml", "read the project's compose file: "},
      {"missing.yml", "read the project's compose file: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    auto spec = ImportSpec(Context::Background(), runner, project(dir.path(), {row.file}));
    ASSERT_FALSE(spec);
    EXPECT_TRUE(spec.error().message().starts_with(row.wantPrefix)) << spec.error().message();
  }
  // Upper-case extensions are compose files too; without a unit note when
  // the unit is not enabled, and without .env an empty environment.
  WriteText(dir / "Compose.YML", "services:\n  a:\n    image: a\n");
  // The name check lowers the path, so the upper-case extension is read.
  auto spec = ImportSpec(Context::Background(), runner, project(dir.path(), {"Compose.YML"}));
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->notes.size(), 1u);
  EXPECT_EQ(spec->env, "");
}

// Records the deadline of each call's context.
class DeadlineRunner : public hostexec::Runner {
 public:
  // Records the deadline and argv of each call, and writes the canned output into the caller's
  // stdout sink, which is where the probe reads it.
  Status RunOpts(const ContextPtr& ctx, const hostexec::Options& opts, const std::string& name,
                 const std::vector<std::string>& args) override {
    deadline = ctx->Deadline();
    argv = args;
    argv.insert(argv.begin(), name);
    if (opts.Stdout != nullptr) (void)opts.Stdout->Write(output);
    return {};
  }
  // Stays empty until RunOpts runs, so has_value shows that the call reached the runner.
  std::optional<Clock::SteadyTime> deadline;
  std::vector<std::string> argv;
  std::string output = "enabled\n";
};

TEST(UnitEnabled, ProbesThroughTheRunnerWithinTwoSeconds) {
  DeadlineRunner runner;
  auto before = RealClock().Steady();
  EXPECT_TRUE(UnitEnabled(Context::Background(), runner, "shop.service"));
  ASSERT_TRUE(runner.deadline.has_value());
  // Allows 100 ms beyond the two seconds for the time between taking before and making the call.
  EXPECT_LE(*runner.deadline - before, std::chrono::milliseconds(2100));
  EXPECT_EQ(runner.argv, kIsEnabled);

  // Surrounding spaces are trimmed away, any other state gives false, and the empty and
  // option-like units return false without a call.
  const struct {
    std::string unit, output;
    bool want;
  } rows[] = {
      {"shop.service", "  enabled \n", true}, {"shop.service", "enabled-runtime\n", false},
      {"shop.service", "disabled\n", false},  {"", "enabled\n", false},
      {"--user", "enabled\n", false},
  };
  for (const auto& row : rows) {
    runner.argv.clear();
    runner.output = row.output;
    EXPECT_EQ(UnitEnabled(Context::Background(), runner, row.unit), row.want) << row.unit;
    // argv was cleared before the call, so an empty argv proves that no command ran.
    if (row.unit.empty() || row.unit.starts_with("-")) {
      EXPECT_TRUE(runner.argv.empty());
    }
  }

  // A failing exit gives false even though the text says enabled.
  FakeRunner failing;
  failing.Expect(kIsEnabled, FakeRunner::Exit(1, "", "enabled\n"));
  EXPECT_FALSE(UnitEnabled(Context::Background(), failing, "shop.service"));
}

// Covers an empty optional, a matching image with env lacking a final newline, a value that is
// already set, and an image that does not match.
TEST(BannerAdoptSpec, PassesTheVariableAndAddsItsDefault) {
  std::optional<engine::AdoptSpec> none;
  BannerAdoptSpec(none);
  EXPECT_FALSE(none);

  std::optional<engine::AdoptSpec> spec = engine::AdoptSpec{};
  spec->compose = "services:\n  app:\n    image: ghcr.io/corvantine/app:1\n";
  // There is no trailing newline, so one is inserted before the default line.
  spec->env = "TZ=UTC";
  BannerAdoptSpec(spec);
  EXPECT_NE(spec->compose.find("CORVANTINE_BANNER=${CORVANTINE_BANNER}"), std::string::npos)
      << spec->compose;
  EXPECT_EQ(spec->env, "TZ=UTC\nCORVANTINE_BANNER=color\n");

  // A value the proposal sets (even empty) is kept; other images are left alone.
  spec->env = "CORVANTINE_BANNER=\n";
  // The variable is already set (empty), so env is left exactly as it was.
  BannerAdoptSpec(spec);
  EXPECT_EQ(spec->env, "CORVANTINE_BANNER=\n");

  // A non-matching image leaves both the compose text and the env text untouched.
  std::optional<engine::AdoptSpec> plain = engine::AdoptSpec{};
  plain->compose = "services:\n  app:\n    image: nginx\n";
  plain->env = "TZ=UTC\n";
  BannerAdoptSpec(plain);
  EXPECT_EQ(plain->compose, "services:\n  app:\n    image: nginx\n");
  EXPECT_EQ(plain->env, "TZ=UTC\n");
}

}  // namespace
}  // namespace quorl::adopt
