/*
 * Turns a decoded mounts request into either a list of a service's mounts or a new compose or
 * director text, and writes nothing. ComposeMounts edits the compose text through the compose
 * mount helpers. DirectorMounts edits an AppJail director text through the stack's engine or the
 * AppJail director edits, and OnDirector tells a caller which of the two paths a request takes.
 * Both build their options with EffectiveOptions and answer every error as kInvalid, whose message
 * is the text the user sees.
 */
#include "editor/mounts.h"

#include <algorithm>

#include "base/text.h"
#include "compose/mount_options.h"
#include "stack/stack.h"

namespace quorl::editor {

namespace {

// Every refusal in this file goes through here as kInvalid, so the caller can answer the message
// unchanged.
std::unexpected<Error> invalid(std::string text) {
  return Fail(std::move(text), ErrorKind::kInvalid);
}

// An edit's error, answered with its own text.
std::unexpected<Error> refused(const Error& e) { return invalid(e.message()); }

}  // namespace

const std::vector<MountOption>& OfferedMountOptions() {
  // Built once on first call and returned by reference, so callers may keep the reference.
  static const std::vector<MountOption> offered = {
      {"ro", "Read-only", "The container can read the folder but not change it."},
      {"U", "Owned by the app",
       "Change the folder's owner to the container's user at start. Changes the files on the "
       "host, every one of them."},
  };
  return offered;
}

std::vector<std::string> EffectiveOptions(const MountsRequest& req) {
  // In the tests, readOnly set together with an explicit "ro" leaves the mount with a single ro.
  return compose::WithReadOnly(req.options, req.readOnly);
}

// A director text of only whitespace counts as blank, so a body carrying "\n" still takes the
// compose path.
bool OnDirector(const MountsRequest& req) { return !TrimSpace(req.director).empty(); }

Result<MountsAnswer> ComposeMounts(const MountsRequest& req) {
  const std::vector<std::string> opts = EffectiveOptions(req);
  if (req.op == "add" || req.op == "options") {
    // Only add and options apply options, so only they are checked, and before any edit runs; the
    // "freebsd" check refuses the overlay option O.
    if (auto s = compose::CheckMountOptions(opts, "freebsd"); !s) return refused(s.error());
  }
  MountsAnswer out;
  // Starts as an empty success so that each branch below only assigns it.
  Result<std::string> t = std::string();
  if (req.op.empty() || req.op == "list") {
    // A list returns at once with mounts set and text left empty; the fuzz check aborts if a list
    // comes back with text.
    out.mounts = compose::Mounts(req.compose, stack::ParseEnv(req.env));
    return out;
  } else if (req.op == "add") {
    // Any kind other than "volume", including empty, is a bind mount.
    t = req.kind == "volume"
            ? compose::AttachVolume(req.compose, req.service, req.source, req.dest, opts)
            : compose::AttachBindMount(req.compose, req.service, req.source, req.dest, opts);
  } else if (req.op == "remove") {
    t = compose::RemoveMount(req.compose, req.service, req.dest);
  } else if (req.op == "options") {
    t = compose::SetMountOptions(req.compose, req.service, req.dest, opts);
  } else {
    return invalid("unknown op: " + req.op);
  }
  // The edit's message is answered, re-tagged as kInvalid whatever kind it had.
  if (!t) return refused(t.error());
  out.text = std::move(*t);
  return out;
}

Result<std::optional<std::string>> DirectorMounts(const MountsRequest& req,
                                                  engine::SpecMountEditor* editor,
                                                  appjail::DirectorEdits& edits) {
  if (req.op.empty() || req.op == "list") return std::optional<std::string>();
  if (req.op != "add" && req.op != "remove" && req.op != "options") {
    return invalid("unknown op: " + req.op);
  }
  // Only add looks at kind; remove and options find the mount by service and dest.
  if (req.op == "add" && req.kind == "volume") {
    return invalid("an AppJail stack mounts host folders; named volumes are podman's");
  }
  const std::vector<std::string> opts = EffectiveOptions(req);
  Result<std::string> t;
  if (req.op == "add") {
    // A non-null editor always takes the edit; with a null editor the built-in edits run, which in
    // the tests answer ErrNoAppjail's message.
    t = editor ? editor->AttachSpecBindMount(req.director, req.service, req.source, req.dest, opts)
               : edits.AttachBindMount(req.director, req.service, req.source, req.dest, opts);
  } else if (req.op == "remove") {
    t = editor ? editor->RemoveSpecMount(req.director, req.service, req.dest)
               : edits.RemoveMount(req.director, req.service, req.dest);
  } else {
    t = editor ? editor->SetSpecMountOptions(req.director, req.service, req.dest, opts)
               : edits.SetMountOptions(req.director, req.service, req.dest, opts);
  }
  if (!t) return refused(t.error());
  return std::optional<std::string>(std::move(*t));
}

}  // namespace quorl::editor
