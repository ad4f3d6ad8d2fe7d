// Turning the command line that created a plain podman container (a
// `podman run` or `podman create` line as podman recorded it) into a compose
// document with one service, the environment text of a few well-known
// variables, and notes on what could not be carried over. Pure functions of
// their arguments: nothing is read, no engine is asked; any thread may call
// them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorl::compose {

// The result of FromRunArgs.
struct Adopted {
  std::string Service;             // the one service's name
  std::string Compose;             // the compose document
  std::string Env;                 // "KEY=value\n" per variable
  std::vector<std::string> Notes;  // what was dropped or missing, in order met
};

// The compose document, environment text and notes for a run line. The list
// may start with podman's own prefix (".../podman [container] run|create") or
// directly with options. Options it does not know become notes, never errors.
// Every value is written through the YAML writer's quoting and with "$"
// doubled, since the recorded values are literal and podman-compose would
// otherwise read "${...}" in them as variables.
// Errors: "not a podman run or create line: <args>", "no image in run
// arguments", and a label, annotation or network key holding a control
// character (kInvalid).
Result<Adopted> FromRunArgs(const std::vector<std::string>& args);

// The service name an image reference suggests: its last path element
// without digest and tag ("app" when nothing is left): "ghcr.io/acme/web-ui:2.1"
// gives "web-ui".
std::string ServiceName(std::string_view image);

// Each text as a YAML double-quoted string, joined with ", " (the inside of a
// flow sequence).
std::string quoteList(const std::vector<std::string>& items);

// The named volumes among "-v" arguments, each once in order of first
// appearance: the part before the first ":" when it is non-empty and holds no
// "/", "~", "." or "$" (bind mounts, anonymous volumes and variables are not
// named volumes).
std::vector<std::string> namedVolumes(const std::vector<std::string>& volumes);

}  // namespace quorl::compose
