// Remote folders: an nfs:// or smb:// text (nfs://server/export,
// smb://user@server/share) and the engine volume made for it, so that a
// mount editor or an install can mount the remote folder like any named
// volume. Pure parsing; EnsureRemoteVolume asks the engine and is as safe
// for concurrent use as the engine is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "engine/backend.h"

namespace quorl::storage {

struct RemoteFolder {
  std::string kind;    // "nfs" or "smb"
  std::string server;  // host name or address, without port or brackets
  std::string path;    // nfs: the export with one leading "/"; smb: share[/sub], no outer "/"
  std::string user;    // the user written before "@"; "" when none
  std::string port;    // the port written after the server; "" when none

  bool operator==(const RemoteFolder&) const = default;
};

// The folder a text names, or nothing when it is not a remote folder: the
// text (trimmed) must begin with "nfs://" or "smb://" in lower case, parse
// as a URL with a host and name a path other than "/".
std::optional<RemoteFolder> ParseRemote(std::string_view text);

// The name of the engine volume that mounts the folder, made when missing:
// "quorl-<kind>-<slug of server and path>". A volume of that name that
// mounts another device (another SMB user, another NFS port) is not reused:
// the name then gets the user (or the port), and a counter when needed. An
// NFS port other than 2049 is kept in the volume's mount options.
Result<std::string> EnsureRemoteVolume(const ContextPtr& ctx, engine::Backend& backend,
                                       const RemoteFolder& folder);

}  // namespace quorl::storage
