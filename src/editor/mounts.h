// The mounts editor: list, add, remove and change the options of a
// service's mounts in the compose text being edited, or in the director
// file of an AppJail stack (host folders only). Nothing is written: the
// caller answers the new text and the user saves it with the editor's save.
// Plain functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "compose/mounts.h"
#include "editor/requests.h"
#include "engine/appjail/director_edits.h"
#include "engine/backend.h"

namespace quorl::editor {

// A mount option the web interface offers as a check box.
struct MountOption {
  std::string name;
  std::string label;
  std::string help;
};
// "ro" (Read-only), then "U" (Owned by the app).
const std::vector<MountOption>& OfferedMountOptions();

// The request's options with "ro" added when readOnly is set.
std::vector<std::string> EffectiveOptions(const MountsRequest& req);

// Whether the request goes to the director file: its director text is not
// blank.
bool OnDirector(const MountsRequest& req);

// The compose path. A list ("" or "list") answers the mounts; "add",
// "remove" and "options" answer the new text. Refusals (kInvalid) carry the
// text to answer: "unknown op: <op>", the option check's, the edit's.
struct MountsAnswer {
  std::optional<std::vector<compose::Mount>> mounts;  // set for a list
  std::string text;                                   // the edited text
};
Result<MountsAnswer> ComposeMounts(const MountsRequest& req);

// The director path: nullopt for a list, else the edited director text.
// The edit goes through the stack's engine when it edits its own files
// (editor, may be null), else through the AppJail director edits. A named
// volume is refused: "an AppJail stack mounts host folders; named volumes
// are podman's".
Result<std::optional<std::string>> DirectorMounts(const MountsRequest& req,
                                                  engine::SpecMountEditor* editor,
                                                  appjail::DirectorEdits& edits);

}  // namespace quorl::editor
