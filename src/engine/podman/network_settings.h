// Network settings compose cannot apply itself. podman-compose before 1.0.6
// reads a service's networks only as a list of names and refuses them written
// as a mapping, with addresses and aliases. On such a compose
// (ComposeTool::networkSettings false) every compose command of a stack reads
// a copy of its document with the names only, and after a bring-up the engine
// gives each container its service's pinned addresses and aliases: it takes
// the container off the network and connects it again with them, which podman
// keeps in the container's configuration across restarts.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "engine/podman/containers.h"

namespace quorl::stack {
struct Stack;
}
namespace quorl::compose {
struct Project;
}

namespace quorl::podman {

class Backend;

// The copy's name in the stack folder. It sits next to compose.yaml because
// compose resolves relative paths, and reads .env, in the folder of the file
// it is given.
inline constexpr char kNamesOnlyCompose[] = ".quorl-compose.yaml";

// The document one compose command of a stack reads. Nothing to do (compose
// reads compose.yaml) on a compose that takes network settings or for a
// document without any; else the copy, written when this is made and removed
// when it ends. A copy that cannot be written is reported to w, and compose
// then reads compose.yaml and gives its own error. Used by one operation.
class ComposeFile {
 public:
  ComposeFile(const Backend& b, Writer& w, const stack::Stack& st);
  ~ComposeFile();
  ComposeFile(const ComposeFile&) = delete;
  ComposeFile& operator=(const ComposeFile&) = delete;

  // The compose arguments with the copy named in front (-f goes before the
  // subcommand), or as they are.
  std::vector<std::string> with(std::vector<std::string> args) const;

 private:
  std::string path_;  // "" when compose reads compose.yaml
};

// Gives the containers (the stack's, of the services just brought up) the
// addresses, MAC addresses and aliases their services set on their networks
// where compose could not; nothing on a compose that applies them itself. A
// container that has them already is left alone. Each podman command goes
// into w; a container that cannot take its settings gets an "[error]" line
// and is connected to the network again without them.
void applyNetworkSettings(const Backend& b, const ContextPtr& ctx, Writer& w,
                          const stack::Stack& st, const compose::Project& project,
                          const std::vector<LibpodContainer>& containers);

}  // namespace quorl::podman
