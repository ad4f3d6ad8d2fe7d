// Short-syntax volume entries: readers and edits.
#include "compose/mounts.h"

#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "compose/mount_entry.h"
#include "compose/mount_options.h"
#include "compose/network_nodes.h"
#include "compose/tree.h"
#include "compose/util.h"

namespace quorl::compose {

using yaml::NodePtr;

namespace {

// The service's `volumes` list, created empty at the end when missing.
Result<NodePtr> volumesListOf(const NodePtr& svc) {
  // Only a `volumes` value that is already present in some other shape is refused below; a freshly
  // made list always passes the sequence check. The test case `volumes: x` fails here with
  // "service volumes is not a list".
  auto vols = yaml::MapGet(svc, "volumes");
  if (!vols) {
    vols = yaml::NewSequence();
    yaml::MapSet(svc, "volumes", vols);
  }
  if (!vols->IsSequence()) return Fail("service volumes is not a list", ErrorKind::kInvalid);
  return vols;
}

// Refuses sub-folder names that would corrupt the entry (":") or mount the
// folder somewhere other than right below the mount point ("/", ".", "..").
Status checkSubfolder(std::string_view sub) {
  // Only the exact strings "." and ".." are refused, so a name such as "..x" passes. find_first_of
  // catches "/" and ":" anywhere, so "a/b", "../x", "/" and "a:b" all fail.
  if (sub.empty() || sub == "." || sub == ".." ||
      sub.find_first_of("/:") != std::string_view::npos) {
    return Fail("sub-folder " + q(sub) +
                    " is not a plain folder name: it may not be empty, \".\" or \"..\" nor hold "
                    "\"/\" or \":\"",
                ErrorKind::kInvalid);
  }
  return Ok();
}

// The result keeps a root host path from vanishing. TrimRight turns "/" or "//" into "", which is
// turned back into "/". "/tank/a/" becomes "/tank/a", and an empty input stays empty.
std::string trimTrailingSlashes(std::string_view p) {
  std::string_view t = TrimRight(p, "/");
  if (t.empty() && !p.empty()) return "/";
  return std::string(t);
}

}  // namespace

// nlohmann's default object keeps its keys sorted, so dump() writes dest, kind, options, readOnly,
// service, source in that order. The tests compare against exactly that order.
void to_json(nlohmann::json& j, const Mount& m) {
  j = nlohmann::json::object();
  j["source"] = m.Source;
  j["dest"] = m.Dest;
  j["readOnly"] = m.ReadOnly;
  // Without options the object has five keys instead of six.
  if (!m.Options.empty()) j["options"] = m.Options;
  j["kind"] = m.Kind;
  j["service"] = m.Service;
}

// Never fails: a text that does not parse, a missing `volumes` key, or a top-level `volumes`
// written as a list (e.g. "volumes: [a]") all give an empty vector.
std::vector<std::string> NamedVolumes(std::string_view compose) {
  std::vector<std::string> out;
  auto d = readCompose(compose);
  if (!d) return out;
  auto vols = yaml::MapGet(d->top, "volumes");
  if (!vols || !vols->IsMapping()) return out;
  for (const auto& [key, value] : yaml::Pairs(vols)) {
    // Merge keys are skipped so that only declared volume names are listed.
    if (!yaml::IsMergeKey(*key)) out.emplace_back(yaml::Text(key));
  }
  return out;
}

Result<std::string> AttachVolume(std::string_view compose, std::string_view service,
                                 std::string_view volume, std::string_view dest,
                                 const std::vector<std::string>& options) {
  // Both argument checks run before the text is parsed. Bad arguments are therefore reported even
  // for compose text that would not parse, as the tests do with "x: [".
  if (volume.empty() || !dest.starts_with('/')) {
    return Fail("volume name and an absolute container path are required", ErrorKind::kInvalid);
  }
  // A name that is not a volume name would be read back as a bind mount or
  // not at all, and its top-level declaration would be refused.
  if (!re2::RE2::FullMatch(volume, NamedVolumePattern())) {
    return Fail(
        "invalid volume name " + q(volume) +
            ": use letters, digits, \"_\", \".\" and \"-\", starting with a letter or digit",
        ErrorKind::kInvalid);
  }
  // Each step returns its first error. mountEntry builds "volume:dest[:options]" and refuses
  // options or a destination that would split it. The service list is created only after all of
  // these checks pass.
  QUORL_ASSIGN_OR_RETURN(Doc d, parseCompose(compose));
  QUORL_ASSIGN_OR_RETURN(NodePtr svc, serviceNode(d, service));
  QUORL_ASSIGN_OR_RETURN(std::string entry, mountEntry(volume, dest, options, "volume name"));
  QUORL_ASSIGN_OR_RETURN(NodePtr vols, volumesListOf(svc));
  // The duplicate test compares the source part only. Given "cache:", the entry
  // "cache:/var/cache/nginx" matches whatever its destination. The same volume cannot be mounted
  // twice in one service, while a different volume at an occupied destination is accepted.
  // Long-form mappings have no string text and are never matched.
  std::string prefix = std::string(volume) + ":";
  for (const auto& item : vols->content) {
    auto text = stringText(item);
    if (text && text->starts_with(prefix)) {
      return Fail("volume " + q(volume) + " is already attached", ErrorKind::kAlreadyExists);
    }
  }
  vols->content.push_back(yaml::StyledScalar(entry, yaml::Style::kDoubleQuoted));

  // This runs after the service list has been changed in the tree, but a failure returns no text,
  // so that change is lost.
  auto top = yaml::MapGet(d.top, "volumes");
  if (top && !top->IsMapping()) {
    return Fail("top-level volumes is not a mapping", ErrorKind::kInvalid);
  }
  QUORL_ASSIGN_OR_RETURN(top, yaml::MapEnsure(d.top, "volumes"));
  // An existing declaration, such as cache with `driver: local`, is left as it is, with no
  // external or name added.
  if (yaml::FindOwnKey(*top, volume) < 0) {
    // Named as well: podman-compose 1.0.3 puts the project's name in front of
    // an external volume that has no name, so the stack would run on a new,
    // empty volume instead of this one.
    auto decl = yaml::NewMapping();
    decl->content.push_back(yaml::Scalar("external"));
    decl->content.push_back(yaml::Bool(true));
    decl->content.push_back(yaml::Scalar("name"));
    decl->content.push_back(yaml::Scalar(volume));
    // A mapping node holds alternating key and value nodes, so the key scalar and its declaration
    // are appended as a consecutive pair.
    top->content.push_back(yaml::Scalar(volume));
    top->content.push_back(decl);
  }
  return encodeRoot(d);
}

Result<std::string> AttachBindMount(std::string_view compose, std::string_view service,
                                    std::string_view hostPath, std::string_view dest,
                                    const std::vector<std::string>& options) {
  // Both paths are checked before parsing, so "rel/path" fails even when the compose text is not
  // YAML.
  if (!hostPath.starts_with('/') || !dest.starts_with('/')) {
    return Fail("both host and container paths must be absolute", ErrorKind::kInvalid);
  }
  QUORL_ASSIGN_OR_RETURN(Doc d, parseCompose(compose));
  QUORL_ASSIGN_OR_RETURN(NodePtr svc, serviceNode(d, service));
  // No label is passed here, unlike AttachVolume. A host path holding ":" is refused with the
  // "host path ... contains" message seen in the tests.
  QUORL_ASSIGN_OR_RETURN(std::string entry, mountEntry(hostPath, dest, options));
  QUORL_ASSIGN_OR_RETURN(NodePtr vols, volumesListOf(svc));
  // Unlike AttachVolume, duplicates are found by destination. Any short entry whose second field
  // equals dest blocks the attach, whatever its source.
  for (const auto& item : vols->content) {
    auto text = stringText(item);
    if (text && mountDest(*text) == dest) {
      return Fail(q(dest) + " is already mounted", ErrorKind::kAlreadyExists);
    }
  }
  vols->content.push_back(yaml::StyledScalar(entry, yaml::Style::kDoubleQuoted));
  return encodeRoot(d);
}

Result<std::string> RemoveMount(std::string_view compose, std::string_view service,
                                std::string_view dest) {
  QUORL_ASSIGN_OR_RETURN(Doc d, parseCompose(compose));
  QUORL_ASSIGN_OR_RETURN(NodePtr svc, serviceNode(d, service));
  auto vols = yaml::MapGet(svc, "volumes");
  if (vols && vols->IsSequence()) {
    // Removes every matching short entry, not only the first. Long-form mappings stay. A list that
    // becomes empty is kept and written as "volumes: []".
    std::erase_if(vols->content, [&](const NodePtr& item) {
      auto text = stringText(item);
      return text && mountDest(*text) == dest;
    });
  }
  // A missing or non-list `volumes` is not an error; the document is re-encoded with nothing
  // changed.
  return encodeRoot(d);
}

Result<std::string> ExpandFolderMountsNamed(std::string_view compose, std::string_view variable,
                                            const std::vector<FolderMount>& folders,
                                            bool readOnly) {
  // An empty folder list returns the input byte for byte, without parsing it.
  if (folders.empty()) return std::string(compose);
  for (const auto& f : folders) {
    // Every folder is checked before parsing. mountEntry with "/" as the destination is used only
    // for its host-path check, and its entry is discarded.
    QUORL_RETURN_IF_ERROR(checkSubfolder(f.Sub));
    QUORL_RETURN_IF_ERROR(mountEntry(f.Host, "/", {}));
  }
  QUORL_ASSIGN_OR_RETURN(Doc d, parseCompose(compose));
  auto services = servicesOf(d);
  // With no services the input comes back exactly, comments and spacing included.
  if (!services) return std::string(compose);
  std::string ref = "${" + std::string(variable) + "}";
  // Services without a `volumes` key are skipped before prepareService, so only services that may
  // need an edit are prepared.
  for (const auto& e : serviceEntries(services)) {
    if (!e.resolved || !e.resolved->IsMapping() || !hasKey(e.resolved, "volumes")) continue;
    QUORL_ASSIGN_OR_RETURN(NodePtr svc, prepareService(d, services, e));
    auto vols = yaml::MapGet(svc, "volumes");
    if (!vols || !vols->IsSequence()) continue;
    std::vector<NodePtr> items;
    for (const auto& item : vols->content) {
      auto text = stringText(item);
      if (!text || text->find(ref) == std::string::npos) {
        items.push_back(item);
        continue;
      }
      // The limit of 3 keeps further colons inside the options field. The source field is dropped:
      // each folder's host replaces it whole. For "${MEDIA}/sub:/media" the "/sub" suffix
      // vanishes, and opts stays "".
      auto fields = SplitN(*text, ":", 3);
      std::string dest = fields.size() > 1 ? fields[1] : "";
      std::string opts = fields.size() > 2 ? fields[2] : "";
      if (readOnly) {
        // As a list: "rw" turns into "ro" and an existing "ro" is not doubled.
        opts = Join(WithReadOnly(MountOptions(opts), true), ",");
      }
      // The entry's own comments stay with the entries that replace it.
      size_t first = items.size();
      // Trace: host "/tank/a/", dest "/media/" and sub "a" give "/tank/a" + ":" + "/media" + "/a",
      // i.e. "/tank/a:/media/a". A dest of "/" trims to "", so the entry is "/tank/a:/a".
      for (const auto& f : folders) {
        std::string entry =
            trimTrailingSlashes(f.Host) + ":" + std::string(TrimRight(dest, "/")) + "/" + f.Sub;
        if (!opts.empty()) entry += ":" + opts;
        items.push_back(yaml::StyledScalar(entry, yaml::Style::kDoubleQuoted));
      }
      // items[first] exists because folders is non-empty, which was checked at the top. With a
      // single folder, the one new node receives both the head and the line comment.
      items[first]->headComment = item->headComment;
      items.back()->lineComment = item->lineComment;
    }
    // Entries without the variable keep their original nodes and so their comments. The list is
    // swapped in once its scan is done.
    vols->content = std::move(items);
  }
  return encodeRoot(d);
}

std::string MountTargetOf(std::string_view compose, std::string_view variable) {
  auto d = readCompose(compose);
  if (!d) return "";
  std::string ref = "${" + std::string(variable) + "}";
  // Resolved services are searched in document order, so a service given as an alias is searched
  // too. Only the "${NAME}" spelling matches; "$NAME" does not.
  for (const auto& e : serviceEntries(servicesOf(*d))) {
    auto vols = yaml::MapGet(e.resolved, "volumes");
    if (!vols || !vols->IsSequence()) continue;
    for (const auto& item : vols->content) {
      auto text = stringText(item);
      // The first hit in any service wins; mountDest gives its second field.
      if (text && text->find(ref) != std::string::npos) return mountDest(*text);
    }
  }
  return "";
}

std::vector<Mount> Mounts(std::string_view compose, const Env& env) {
  std::vector<Mount> out;
  // The kind of a mount is decided by the source's membership in the top-level names, not by its
  // shape. "other:/other" is a bind mount because "other" is not declared.
  auto named = NamedVolumes(compose);
  auto d = readCompose(compose);
  if (!d) return out;
  for (const auto& e : serviceEntries(servicesOf(*d))) {
    auto vols = yaml::MapGet(e.resolved, "volumes");
    if (!vols || !vols->IsSequence()) continue;
    for (const auto& item : vols->content) {
      auto text = stringText(item);
      if (!text) continue;
      auto fields = SplitN(*text, ":", 3);
      // Entries with a single field, e.g. "onlyonefield", are skipped.
      if (fields.size() < 2) continue;
      Mount m;
      m.Service = e.name;
      m.Dest = fields[1];
      if (std::find(named.begin(), named.end(), fields[0]) != named.end()) {
        m.Kind = "volume";
        m.Source = fields[0];
      } else {
        m.Kind = "bind";
        // Only bind sources get their variables expanded. A volume name is reported as written.
        m.Source = ExpandEnv(fields[0], env);
      }
      if (fields.size() > 2) {
        m.Options = MountOptions(fields[2]);
        // Only an exact "ro" option counts. fields[2] holds everything after the second colon, so
        // "/a:/b:ro:z" yields the single option "ro:z", and ReadOnly stays false.
        m.ReadOnly = std::find(m.Options.begin(), m.Options.end(), "ro") != m.Options.end();
      }
      out.push_back(std::move(m));
    }
  }
  return out;
}

std::vector<BindMount> BindMounts(std::string_view compose, const Env& env) {
  std::vector<BindMount> out;
  auto d = readCompose(compose);
  if (!d) return out;
  for (const auto& e : serviceEntries(servicesOf(*d))) {
    // The raw node is used, not the resolved one. A service written as an alias of another
    // ("again: *a") is not a mapping here and is skipped, while the anchored service itself is
    // read.
    if (!e.raw || !e.raw->IsMapping()) continue;
    auto vols = yaml::MapGet(e.raw, "volumes");
    if (!vols || !vols->IsSequence()) continue;
    for (const auto& item : vols->content) {
      auto text = stringText(item);
      if (!text) continue;
      // Unlike Mounts, surrounding quotes are trimmed and variables expanded before splitting on
      // every ":". A value holding ":" therefore adds fields.
      auto fields = Split(ExpandEnv(Trim(*text, "\""), env), ":");
      // Sources that are not absolute after expansion are dropped, e.g. named volumes or "other".
      if (fields.size() < 2 || !fields[0].starts_with('/')) continue;
      BindMount b{fields[0], fields[1], ""};
      fields.erase(fields.begin(), fields.begin() + 2);
      // Fields after the second are joined again. "/a:/b:ro:z" gives "ro:z", and "/end:/end:"
      // gives "".
      b.Options = Join(fields, ":");
      out.push_back(std::move(b));
    }
  }
  return out;
}

// Declared in compose/mount_options.h; it edits the tree, the rest of that
// header is pure text.
Result<std::string> SetMountOptions(std::string_view compose, std::string_view service,
                                    std::string_view dest,
                                    const std::vector<std::string>& options) {
  QUORL_ASSIGN_OR_RETURN(Doc d, parseCompose(compose));
  QUORL_ASSIGN_OR_RETURN(NodePtr svc, serviceNode(d, service));
  auto vols = yaml::MapGet(svc, "volumes");
  if (vols && vols->IsSequence()) {
    for (auto& item : vols->content) {
      auto text = stringText(item);
      if (!text || mountDest(*text) != dest) continue;
      // The source is the text up to the first colon. An entry whose destination matched always
      // holds one.
      std::string source = text->substr(0, text->find(':'));
      QUORL_ASSIGN_OR_RETURN(std::string entry, mountEntry(source, dest, options));
      // The entry is a new node, so the old entry's line comment is dropped. Only the first match
      // is rewritten before returning.
      item = yaml::StyledScalar(entry, yaml::Style::kDoubleQuoted);
      return encodeRoot(d);
    }
  }
  // With an empty service name the message begins with a blank: " has nothing mounted at /none".
  return Fail(std::string(service) + " has nothing mounted at " + std::string(dest),
              ErrorKind::kNotFound);
}

}  // namespace quorl::compose
