/*
 * Starts and runs the daemon. runDaemon locks the data root, clears stale temporary files, settles
 * the catalog sources, and builds the auth gate, catalog cache, engines, stack manager and server
 * before serving one guarded handler chain on TCP and on a Unix socket. Background threads for the
 * first catalog fetch, the event loop, boot start and the catalog scheduler all end with one
 * cancellable root context. A signal runs the stop sequence, the TCP Serve returns, and the rest
 * is joined in a fixed order.
 */
#include "daemon/startup.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "auth/gate.h"
#include "auth/guards.h"
#include "base/context.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "daemon/boot_start.h"
#include "daemon/engine_descriptors.h"
#include "daemon/instance_identity.h"
#include "daemon/server.h"
#include "daemon/settings.h"
#include "daemon/shutdown.h"
#include "daemon/stack_icons.h"
#include "daemon/start_defaults.h"
#include "daemon/web_interface.h"
#include "engine/platform.h"
#include "http/gzip.h"
#include "http/mux.h"
#include "http/server.h"
#include "ops/stack_locks.h"
#include "stack/names.h"

namespace quorl::daemon {
namespace {

using namespace std::chrono_literals;

// Empty when the variable is unset, so callers cannot tell unset from set-to-empty.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Fetches the sources that were never fetched, one after another, under one
// shared time limit.
void initialFetch(std::shared_ptr<catalog::Cache> cat, std::vector<catalog::Source> sources,
                  ContextPtr root) {
  // One 300-second deadline covers all sources. A failed source is logged and the next one is
  // tried, and no further source starts once the deadline passes or the root context is cancelled.
  auto ctx = Context::WithTimeout(root, 300s);
  for (const auto& s : sources) {
    if (ctx->Done()) return;
    if (auto st = cat->RefreshOne(ctx, s.id); st) {
      Logf("catalog {}: fetched from {}", s.name, s.url);
    } else {
      Logf("catalog {}: initial fetch from {}: {}", s.name, s.url, st.error());
    }
  }
}

}  // namespace

catalog::RunsOnFn runsOnThisHost() {
  // Keeps the OS part of the host platform: freebsd/amd64 gives freebsd, and a platform with no
  // slash is kept whole. A catalog list runs here only if it holds that exact name.
  std::string os = engine::HostPlatform().substr(0, engine::HostPlatform().find('/'));
  return [os](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), os) != list.end();
  };
}

std::vector<catalog::Source> builtinSources() {
  return {catalog::Source{"corvantine", "corvantine", std::string(kDefaultCatalogURL), false}};
}

std::string stacksDirFromEnv() {
  std::string dir = env("QUORL_STACKS_DIR");
  return dir.empty() ? "/var/db/quorl/stacks" : dir;
}

// The data root is the stacks directory's parent, so the default gives /var/db/quorl.
std::string dataRootOf(const std::string& stacksDir) { return DirName(CleanPath(stacksDir)); }

bool socketAnswers(const std::string& path) {
  sockaddr_un addr{};
  // sun_path must hold the path plus the terminating NUL that the memcpy copies; a longer path
  // cannot be tried and counts as not answering.
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

Result<int> lockDataRoot(const std::string& dataRoot) {
  const std::string path = dataRoot + "/dovuva.lock";
  // O_NOFOLLOW refuses a symlink at the lock path, and O_CREAT makes the file on a first start.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(ErrnoError("open " + path));
  // The flock is exclusive and non-blocking, so a second daemon fails at once instead of waiting.
  // errno is saved before close can change it, and only EWOULDBLOCK becomes kInUse.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return Failf(ErrorKind::kInUse, "{} is held by another process", path);
    }
    return Fail(ErrnoError("lock " + path, err));
  }
  return fd;
}

// Returns how many files older than 60 seconds were removed from the data root and from each real
// stack directory.
int removeStaleTemporaries(const std::string& dataRoot, const std::string& stacksDir) {
  constexpr long kStale = 60;  // seconds: no write of ours takes that long
  int removed = RemoveStaleTemporaries(dataRoot, kStale);
  int fd = ::open(stacksDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return removed;
  DIR* d = ::fdopendir(fd);
  // On success fdopendir owns fd and closedir closes it; on failure fd is closed here.
  if (d == nullptr) {
    ::close(fd);
    return removed;
  }
  while (dirent* e = ::readdir(d)) {
    if (!stack::ValidName(e->d_name)) continue;
    struct stat st;
    // A linked stack directory is no stack: what it points to is not ours.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    removed += RemoveStaleTemporaries(JoinPath(stacksDir, e->d_name), kStale);
  }
  ::closedir(d);
  return removed;
}

std::vector<catalog::Source> bootstrapCatalogSources(const std::string& dataRoot,
                                                     const std::string& seedURL) {
  Settings settings = loadSettings(dataRoot);
  std::vector<catalog::Source> sources = settings.catalogs;
  std::vector<std::string> offered = settings.catalogDefaults;
  const auto builtins = builtinSources();
  // On a first start with a seed URL and nothing configured, the seed becomes the only source and
  // every built-in is marked offered, so none is added beside it, now or later.
  if (!seedURL.empty() && sources.empty() && !settings.catalogBootstrapped) {
    sources = {catalog::Source{"default", "default", seedURL, false}};
    offered.clear();
    for (const auto& b : builtins) offered.push_back(b.id);
    auto st = updateSettings(dataRoot, [&](Settings& s) {
      s.catalogs = sources;
      s.catalogDefaults = offered;
    });
    // A failed write is only logged; this start still uses the sources worked out here.
    if (!st) Logf("catalog: could not persist default source: {}", st.error());
  }
  auto [merged, nowOffered] = newDefaults(sources, builtins, settings.catalogBootstrapped, offered);
  // newDefaults only appends, so a changed size or a changed offered list is the only sign that
  // the settings need writing.
  if (merged.size() != sources.size() || nowOffered != offered) {
    sources = merged;
    auto st = updateSettings(dataRoot, [&](Settings& s) {
      s.catalogs = merged;
      s.catalogDefaults = nowOffered;
    });
    if (!st) Logf("catalog: could not persist default sources: {}", st.error());
  }
  // The flag stays unset while there are no sources, so a later start with a seed URL can still
  // apply it.
  if (!settings.catalogBootstrapped && !sources.empty()) {
    auto st = updateSettings(dataRoot, [](Settings& s) { s.catalogBootstrapped = true; });
    if (!st) Logf("catalog: could not persist bootstrap flag: {}", st.error());
  }
  return sources;
}

// /api/ wraps the API mux in mutation guarding and JSON compression, while /catalog/ reaches the
// same mux without either. /healthz captures server by reference, so server must outlive root.
void registerRoutes(Server& server, http::Mux& api, http::Mux& root) {
  server.routes(api);
  root.Handle("/", webInterface());
  root.Handle("/healthz",
              [&server](http::ResponseWriter& w, http::Request& r) { server.handleHealthz(w, r); });
  root.Handle("/api/", http::CompressJSON(auth::guardMutations(api.AsHandler())));
  root.Handle("/catalog/", api.AsHandler());
}

// Returns 1 when start-up fails before serving and 0 after a stop; a TCP serve failure ends the
// process at once with status 1.
int runDaemon(Writer& out) {
  http::IgnoreSigpipe();
  const http::ConnectionCaps caps = http::CapsForOpenFiles(http::RaiseOpenFileLimit());
  // The signal thread receives SIGTERM and SIGINT; every other thread, made
  // after this point, inherits the blocked mask.
  blockStopSignals();
  // First, so it outlives everything the teardown after a stop destroys.
  ExitDeadline exitDeadline(std::chrono::seconds(15));

  (void)out.Write(fmt::format("Starting quorld {} - Compose Manager MVP\n", kVersion));

  const std::string stacksDir = stacksDirFromEnv();
  const std::string dataRoot = dataRootOf(stacksDir);
  std::string listenAddr = env("QUORL_LISTEN");
  if (listenAddr.empty()) listenAddr = ":3567";
  // A failure is only logged, and start-up goes on.
  if (auto st = MakeDirs(stacksDir, 0755); !st) {
    Logf("could not create data root {}: {} (create it and make it writable)", stacksDir,
         st.error());
  }
  // Two daemons on one data root would both write its files; the one that
  // holds the lock keeps it, and its socket, until the process ends.
  const std::string socketPath = dataRoot + "/dovuva.sock";
  // The lock's descriptor is never closed, so the flock holds until the process ends. Another
  // holder (kInUse) stops the start; any other lock error is logged, and then only a socket that
  // answers stops it.
  if (auto lock = lockDataRoot(dataRoot); !lock) {
    if (lock.error().Is(ErrorKind::kInUse)) {
      Logf("another quorld is already running on {} ({}) -- stop it first", dataRoot,
           lock.error());
      return 1;
    }
    Logf("data root {}: {}", dataRoot, lock.error());
    if (socketAnswers(socketPath)) {
      Logf("another quorld is already running on {} ({} answers) -- stop it first", dataRoot,
           socketPath);
      return 1;
    }
  }
  if (int n = removeStaleTemporaries(dataRoot, stacksDir); n > 0) {
    Logf("removed {} temporary files left by an interrupted write", n);
  }

  if (auto snap = snapshotOnUpgrade(dataRoot, kVersion); !snap) {
    Logf("upgrade to {}: could not save quorl's state first: {} -- tried again at the next start",
         kVersion, snap.error());
  }
  setInstanceID(ensureInstance(dataRoot).id);

  std::vector<catalog::Source> sources = bootstrapCatalogSources(dataRoot, env("QUORL_CATALOG_URL"));
  // Before any thread starts, so a bad sign-in setting ends the start at once.
  auto gate = auth::newAuthGate(dataRoot, listenAddr, auth::authEnv(), env("QUORL_TRUSTED_PROXY"));
  if (!gate) {
    Logf("{}", gate.error());
    return 1;
  }
  (*gate)->logAuthStart();

  auto cat = catalog::New(dataRoot + "/catalog", sources);
  cat->SetRunsOn(runsOnThisHost());
  ContextPtr rootCtx = Context::WithCancel(Context::Background());
  std::jthread fetchThread;
  // Only sources never fetched are fetched, on their own thread. cancelRoot, declared later, is
  // destroyed first, so the fetch is cancelled before this thread is joined.
  if (auto unfetched = cat->Unfetched(); !unfetched.empty()) {
    fetchThread = std::jthread(initialFetch, cat, unfetched, rootCtx);
  }

  std::vector<engine::Descriptor> descriptors = engineDescriptors();
  BackendSet backends = buildBackends(dataRoot, descriptors, env("QUORL_ENGINE"));
  if (backends.backends.empty()) {
    Logf("engine: NO ENGINE AVAILABLE -- stacks can't be managed until one is installed and "
         "quorld restarts");
  }

  auto manager = std::make_shared<stack::Manager>(stacksDir);
  std::vector<std::string> migrated;
  // migrated receives the stacks that had the engine recorded; a failure is logged and start-up
  // continues.
  if (auto st = manager->MigrateEngine("podman", migrated); !st) {
    Logf("stack migration: {}", st.error());
  }
  if (!migrated.empty()) Logf("stack migration: recorded engine podman on {}", Join(migrated, ", "));
  backfillStackIcons(*manager, *cat);

  ServerConfig config{dataRoot, stacksDir, listenAddr, descriptors};
  if (std::string marker = env("QUORL_BOOT_MARKER"); !marker.empty()) config.bootMarker = marker;
  Server server(std::move(config), manager, cat, std::move(backends));

  // gate was made before server, so it is destroyed after it, and the raw pointer stays valid for
  // every request the server handles.
  server.setOverTLS([g = gate->get()](const http::Request& r) { return g->overTLS(r); });
  server.setAddresses(preflightChecks(server));
  // Cleared again before runDaemon returns, while server still exists.
  ops::setProcessEventHub(&server.events());
  std::jthread eventLoop([&server, rootCtx] { server.runEventLoop(rootCtx); });
  // Declared after the loop's thread, so it runs first on every way out: the
  // loop ends with rootCtx and its thread is joined.
  struct CancelRoot {
    ContextPtr ctx;
    ~CancelRoot() { ctx->Cancel(); }
  } cancelRoot{rootCtx};

  http::Mux apiMux;
  http::Mux root;
  registerRoutes(server, apiMux, root);
  (*gate)->routes(apiMux);

  char hostName[256] = {};
  // Passing one byte less than the buffer keeps the zeroed last byte, so the name stays
  // NUL-terminated even if gethostname truncates it; on failure the name is empty.
  if (::gethostname(hostName, sizeof hostName - 1) != 0) hostName[0] = '\0';
  auto resolvConf = ReadFile("/etc/resolv.conf");
  auto allow = std::make_shared<const auth::HostAllow>(hostName, resolvConf ? *resolvConf : "",
                                                       env("QUORL_ALLOWED_HOSTS"));
  // A request meets the host check first, then the upgrade guard, then the gate, then the route
  // mux.
  http::Handler chain =
      auth::guardHost(allow, auth::guardUpgrades((*gate)->wrap(root.AsHandler())));

  http::ServerOptions opts;
  opts.readHeaderTimeout = 10s;
  opts.idleTimeout = 120s;
  opts.bodyReadTimeout = 30s;
  opts.writeTimeout = 30s;
  opts.baseContext = rootCtx;
  // Each listener has a cap of its own, so a flood over TCP never takes the
  // descriptors and threads the local API needs.
  http::ServerOptions localOpts = opts;
  localOpts.maxConnections = caps.local;
  opts.maxConnections = caps.tcp;
  opts.maxConnectionsPerClient = caps.tcpPerClient;
  http::Server localServer(chain, localOpts);
  http::Server tcpServer(chain, opts);

  // Both listeners are open before the line is printed, so whoever reads it
  // can connect at once.
  auto tcpListener = http::Listener::Tcp(listenAddr);
  if (!tcpListener) {
    Logf("{}", tcpListener.error());
    return 1;
  }
  auto localListener = http::Listener::Unix(socketPath);
  // Only a socket already in use stops the start; any other socket error is logged below, and the
  // daemon serves over TCP alone.
  if (!localListener && localListener.error().Is(ErrorKind::kInUse)) {
    Logf("local socket {}: {} -- another quorld runs on this data root", socketPath,
         localListener.error());
    return 1;
  }
  (void)out.Write(fmt::format("Web UI listening on {}\n", listenAddr));
  std::jthread localThread;
  if (!localListener) {
    Logf("local socket {}: {}", socketPath, localListener.error());
  } else {
    // localServer and socketPath are captured by reference; the thread is joined before runDaemon
    // returns, so both outlive it.
    localThread = std::jthread([&localServer, &socketPath, l = std::move(*localListener)]() mutable {
      if (auto st = localServer.Serve(std::move(l)); !st) {
        Logf("local socket {}: {}", socketPath, st.error());
      }
    });
  }

  BootStarter boot(server);
  boot.start();
  // Ends with rootCtx; its guard cancels rootCtx first on every way out.
  struct OwnedLoop {
    ContextPtr ctx;
    std::jthread thread;
    ~OwnedLoop() {
      ctx->Cancel();
      if (thread.joinable()) thread.join();
    }
  } catalogScheduler{rootCtx, std::jthread([&server, rootCtx] {
                       server.runCatalogScheduler(rootCtx);
                     })};
  if (localThread.joinable()) registerHTTPServer(&localServer);
  registerHTTPServer(&tcpServer);
  // Runs the stop sequence for the signal received, then arms the 15-second deadline made at the
  // top of runDaemon.
  SignalWatcher signals([&](int sig) {
    runStopSequence(stopSignalName(sig), StopPlan{.rootCtx = rootCtx});
    exitDeadline.arm();
  });

  auto served = tcpServer.Serve(std::move(*tcpListener));
  if (!served) {
    Logf("{}", served.error());
    // _Exit skips every destructor, so threads still running are not joined.
    std::_Exit(1);
  }
  // The stop sequence shut the server down; what is left ends here.
  signals.join();
  // Teardown runs in order: signal thread, boot starter, unregistering, local server thread and
  // event loop. The catalog scheduler, cancelRoot and the fetch thread then follow as their
  // destructors run.
  boot.stop();
  unregisterHTTPServer(&tcpServer);
  unregisterHTTPServer(&localServer);
  if (localThread.joinable()) localThread.join();
  eventLoop.join();
  // Cleared while server, whose events() it points to, still exists.
  ops::setProcessEventHub(nullptr);
  ::unlink(socketPath.c_str());
  return 0;
}

}  // namespace quorl::daemon
