// Daemon start-up: builds the one Server from the environment (written by the
// process entry), starts the background threads, and serves the same handler
// chain on the TCP listen address and on the Unix socket "dovuva.sock" in the
// data root until SIGTERM or SIGINT. Runs on the main thread.
#pragma once

#include <string>
#include <vector>

#include "base/io.h"
#include "catalog/cache.h"
#include "catalog/source.h"

namespace quorl::http {
class Mux;
}

namespace quorl::daemon {

// The default catalog endpoint of the built-in source "corvantine".
inline constexpr std::string_view kDefaultCatalogURL = "https://catalog.corvantine.net";

// The catalog cache's host filter: true for an os list that names this
// host's operating system ("freebsd" on the production host).
catalog::RunsOnFn runsOnThisHost();

// The built-in catalog sources (one entry).
std::vector<catalog::Source> builtinSources();

// The stacks directory (QUORL_STACKS_DIR, else "/var/db/quorl/stacks") and
// the data root, its parent.
std::string stacksDirFromEnv();
std::string dataRootOf(const std::string& stacksDir);

// True when something accepts connections on the Unix socket at path.
bool socketAnswers(const std::string& path);

// Takes the exclusive lock on "dovuva.lock" in the data root that a daemon
// holds for its whole life (the descriptor is close-on-exec and never
// closed). kInUse when another process holds it; other failures as they are.
Result<int> lockDataRoot(const std::string& dataRoot);

// Removes what crashed writes left behind: temporary files older than a
// minute in the data root and in each stack directory (links not followed).
// Returns how many went.
int removeStaleTemporaries(const std::string& dataRoot, const std::string& stacksDir);

// Sets up the catalog source list on start (the first-run seed from
// QUORL_CATALOG_URL, the merge of the built-in sources, the bootstrap flag)
// and returns the sources to use; settings write failures are logged.
std::vector<catalog::Source> bootstrapCatalogSources(const std::string& dataRoot,
                                                     const std::string& seedURL);

class Server;

// Registers the routes on the process's router root: the web interface at
// "/", the health probe, the API router (filled with the server's routes)
// under "/api/" behind the mutation guard and under "/catalog/" without it.
// api must outlive root.
void registerRoutes(Server& server, http::Mux& api, http::Mux& root);

// Starts the daemon; out receives the start lines. Returns the exit status:
// 1 on a fatal start-up failure, 0 after a stop by signal. The start-on-boot
// marker is QUORL_BOOT_MARKER when set (a host whose boot empties another
// folder than /var/run, and tests, which keep it in their own folder).
int runDaemon(Writer& out);

}  // namespace quorl::daemon
