// How compose runs on this host. The daemon chooses once at start, from what is
// installed: podman's own `podman compose` where podman has that subcommand,
// else the `podman-compose` program; and `--in-pod=false` for a bring-up only
// where podman-compose lists that option (older releases reject it). Immutable
// after start-up; any thread may read it.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"

namespace quorl::hostexec {
class Runner;
}

namespace quorl::podman {

struct ComposeTool {
  // The command that takes compose subcommands (down, stop, pull): its
  // program first, then the words before the subcommand.
  std::vector<std::string> command = {"podman", "compose"};
  // podman-compose accepts --in-pod: bring-ups pass --in-pod=false.
  bool inPodOption = true;
  // `pull` takes service names; where it does not (podman-compose 1.0), an
  // update pulls the named services' images with `podman pull` instead.
  bool pullTakesServices = true;
  // compose reads a service's networks written as a mapping, with their
  // addresses and aliases. podman-compose before 1.0.6 reads only a list of
  // network names and refuses a mapping ("missing networks"): the engine then
  // gives it the document with names only and applies the settings itself.
  bool networkSettings = true;

  // The program and arguments of `<compose> args...`.
  std::pair<std::string, std::vector<std::string>> Of(std::vector<std::string> args) const;
};

// Asks the installed tools (`podman --help`, `podman-compose --help`,
// `podman-compose pull --help` and `podman-compose --version`, 5 s each)
// which compose command and options this host has. A tool that cannot be
// asked counts as lacking the feature; a version that cannot be read counts
// as a recent one.
ComposeTool DetectComposeTool(hostexec::Runner& runner, const ContextPtr& ctx);

// The decision from the help and version texts (for tests).
ComposeTool ComposeToolFromHelp(const std::string& podmanHelp, const std::string& composeHelp,
                                const std::string& composePullHelp,
                                const std::string& composeVersion = "");

}  // namespace quorl::podman
