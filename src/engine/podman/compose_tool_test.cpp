/*
 * Tests that ComposeToolFromHelp reads short help and version excerpts as intended, that Of places
 * arguments after the command's words, and that DetectComposeTool treats tools that cannot be
 * started as empty text.
 */
#include "engine/podman/compose_tool.h"

#include <gtest/gtest.h>

#include "hostexec/fake_runner.h"

namespace quorl::podman {
namespace {

// Command lines are indented by two spaces, as listsSubcommand expects.
constexpr char kPodmanWithCompose[] =
    "Manage pods, containers and images\n\nAvailable Commands:\n"
    "  commit      Create new image based on the changed container\n"
    "  compose     Run compose workloads via an external provider\n"
    "  container   Manage containers\n";
constexpr char kPodmanWithout[] =
    "Manage pods, containers and images\n\nAvailable Commands:\n"
    "  commit      Create new image based on the changed container\n"
    "  container   Manage containers\n";
constexpr char kComposeWithInPod[] =
    "usage: podman-compose [-h] [-v] [--in-pod in_pod] [-f file]\n";
constexpr char kComposeWithout[] = "usage: podman-compose [-h] [-v] [-f file] [-p PROJECT_NAME]\n";
constexpr char kPullWithServices[] = "usage: podman-compose pull [-h] [--force-local] [services ...]\n";
// The word "services" appears only in the --force-local description, never as "[services", so this
// help counts as lacking the positional argument.
constexpr char kPullWithout[] =
    "usage: podman-compose pull [-h] [--force-local]\n\n  --force-local  Also pull unprefixed "
    "images for services which have a build section\n";

TEST(ComposeTool, ChosenFromTheInstalledTools) {
  struct Case {
    const char* podmanHelp;
    const char* composeHelp;
    const char* pullHelp;
    std::vector<std::string> command;
    bool inPod;
    bool pullServices;
  } cases[] = {
      {kPodmanWithCompose, kComposeWithInPod, kPullWithout, {"podman", "compose"}, true, true},
      // Debian 12: podman 4.3 without the subcommand, podman-compose 1.0.3.
      {kPodmanWithout, kComposeWithout, kPullWithout, {"podman-compose"}, false, false},
      {kPodmanWithout, kComposeWithInPod, kPullWithServices, {"podman-compose"}, true, true},
      // "container" is not "compose", nor is a word that merely starts with it.
      {"  composer    something else\n", "", "", {"podman-compose"}, false, false},
      {"", "", "", {"podman-compose"}, false, false},
  };
  // When podman has the subcommand, the pull help is not looked at: the first case keeps
  // pullTakesServices true despite kPullWithout.
  for (const auto& c : cases) {
    auto t = ComposeToolFromHelp(c.podmanHelp, c.composeHelp, c.pullHelp);
    EXPECT_EQ(t.command, c.command) << c.podmanHelp;
    EXPECT_EQ(t.inPodOption, c.inPod) << c.composeHelp;
    EXPECT_EQ(t.pullTakesServices, c.pullServices) << c.pullHelp;
  }
}

TEST(ComposeTool, NetworkSettingsFromTheVersion) {
  struct Case {
    const char* podmanHelp;
    const char* version;
    bool settings;
  } cases[] = {
      // Debian 12's podman-compose, as it prints itself.
      {kPodmanWithout,
       "['podman', '--version', '']\nusing podman version: 4.3.1\n"
       "podman-composer version  1.0.3\npodman --version \npodman version 4.3.1\nexit code: 0\n",
       false},
      {kPodmanWithout, "podman-compose version 1.0.5\n", false},
      {kPodmanWithout, "podman-compose version 1.0.6\n", true},
      {kPodmanWithout, "podman-compose version: 1.2.0\n", true},
      {kPodmanWithout, "podman-compose version 0.9.10\n", false},
      // Unreadable: counted as recent.
      {kPodmanWithout, "podman-compose version 1.0\n", true},
      {kPodmanWithout, "", true},
      // podman's own subcommand chooses its provider; the version is not it.
      {kPodmanWithCompose, "podman-composer version  1.0.3\n", true},
  };
  for (const auto& c : cases) {
    // The compose and pull helps are empty here; only the version decides, and only for
    // podman-compose.
    EXPECT_EQ(ComposeToolFromHelp(c.podmanHelp, "", "", c.version).networkSettings, c.settings)
        << c.version;
  }
}

TEST(ComposeTool, OfPutsTheSubcommandAfterTheCommand) {
  ComposeTool sub;
  // The default command's second word, compose, goes before the given arguments.
  EXPECT_EQ(sub.Of({"pull", "web"}),
            (std::pair<std::string, std::vector<std::string>>{"podman", {"compose", "pull", "web"}}));
  ComposeTool own;
  own.command = {"podman-compose"};
  EXPECT_EQ(own.Of({"down"}),
            (std::pair<std::string, std::vector<std::string>>{"podman-compose", {"down"}}));
}

TEST(ComposeTool, DetectAsksBothToolsAndToleratesAMissingOne) {
  hostexec::FakeRunner r;
  r.Expect({"podman", "--help"}, hostexec::FakeRunner::Ok(kPodmanWithout));
  // A start error makes the call fail, so its text is read as empty and every feature counts as
  // absent.
  hostexec::FakeRunner::Reply missing;
  missing.start_error = Error("exec: not found", ErrorKind::kNotFound);
  r.Expect({"podman-compose", "--help"}, missing);
  r.Expect({"podman-compose", "pull", "--help"}, missing);
  r.Expect({"podman-compose", "--version"}, missing);
  auto t = DetectComposeTool(r, Context::Background());
  EXPECT_EQ(t.command, std::vector<std::string>{"podman-compose"});
  EXPECT_FALSE(t.inPodOption);
  EXPECT_FALSE(t.pullTakesServices);
}

}  // namespace
}  // namespace quorl::podman
