// Creating an app's folders safely: missing levels are made one at a time
// below an opened folder handle that nothing can lead out of, each with the
// app's owner and mode, and links are followed only where root alone could
// have placed them. Existing folders are never changed. Any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "manifest/resolve.h"

namespace quorl::manifest {

// Creates the missing folders of the absolute path, parents first, with the
// mode (less the process's umask; bits beyond 0777 are refused) and owner
// uid:gid. Refuses relative paths, ".." elements, anything but folders in
// the way, links in folders that are not root's or that others may write
// ("... create it by hand") and dangling links. Folders made before a
// failure stay. Errors: "%s is not an absolute path", "%s climbs out with ..",
// "%s changed while being made", "%s goes through the symlink %s, in a folder
// that is not root's: create it by hand", "%s goes through the dangling
// symlink %s", "%s is not a folder", "open root %s: ...", "mkdir %s: ...",
// "chown %s: lchown %s: ...".
Status MkdirOwned(std::string_view path, std::int64_t uid, std::int64_t gid, std::uint32_t mode);

// The same, calling afterLevel with the full path of each folder made, before
// the next level; tests use it to change the tree in between.
using LevelHook = std::function<void(const std::string& made)>;
Status MkdirOwned(std::string_view path, std::int64_t uid, std::int64_t gid, std::uint32_t mode,
                  const LevelHook& afterLevel);

// MkdirOwned for each folder in order; the first failure is returned as it
// is and the rest are not attempted.
Status Provision(const std::vector<ProvisionDir>& dirs);

// The folder (links followed) belongs to root and neither its group nor
// others may write it. Anything else, a folder that cannot be read included,
// is untrusted.
bool trustedDir(const std::string& path);

}  // namespace quorl::manifest
