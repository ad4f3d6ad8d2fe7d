/*
 * Creates the host folders that a stack's compose file bind-mounts, owned by the IDs in the
 * stack's environment. provisionBindDirs lists the bind sources with compose::BindMounts, cleans
 * each path and hands it to MkdirOwned. It collects one text per failure and goes on with the
 * rest.
 */
#include "install/preflight.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "compose/mounts.h"
#include "manifest/safedir.h"

namespace quorl::install {

namespace {

std::int64_t idOf(const std::map<std::string, std::string>& env, const char* key) {
  auto it = env.find(key);
  // A PUID or PGID that is missing, not a number or negative falls back to 1000.
  if (it == env.end()) return 1000;
  auto n = ParseInt(TrimSpace(it->second));
  return n && *n >= 0 ? *n : 1000;
}

}  // namespace

std::vector<std::string> provisionBindDirs(const stack::Stack& st,
                                           const std::map<std::string, std::string>& env,
                                           const std::string& dataRoot, bool onHost) {
  // The prefix ends in exactly one "/", so a root "/data" does not take in "/database".
  const std::string prefix = std::string(TrimRight(dataRoot, "/")) + "/";
  const std::int64_t uid = idOf(env, "PUID"), gid = idOf(env, "PGID");
  std::vector<std::string> problems;
  for (const auto& b : compose::BindMounts(st.compose, env)) {
    std::string path = CleanPath(b.Source);
    // Inside a jail only sources under the data root are touched; on the host every source is.
    if (!onHost && !path.starts_with(prefix)) continue;
    struct stat sb {};
    const bool existed = ::stat(path.c_str(), &sb) == 0;
    // An existing non-directory, such as a bound file, is skipped; existing folders are still
    // passed to MkdirOwned.
    if (existed && !S_ISDIR(sb.st_mode)) continue;
    if (auto s = manifest::MkdirOwned(path, uid, gid, 0755); !s) {
      problems.push_back(fmt::format("bind mount {}: cannot create: {}", path, s.error()));
    } else if (!existed) {
      // The log line is written only for folders this call created.
      Logf("preflight {}: provisioned {} (uid {})", st.name, path, uid);
    }
  }
  return problems;
}

}  // namespace quorl::install
