/*
 * The quorld process entry. Main dispatches the `passwd` subcommand, then any CLI invocation, and
 * otherwise parses daemon flags. Each flag's default comes from its QUORL_* env var. After
 * parsing, writeBackFlags exports every flag value back into its env var before runDaemon starts,
 * so later code that reads the environment sees what the command line chose. A version flag prints
 * kVersion and exits without starting the daemon.
 */
#include "daemon/entry.h"

#include <fmt/format.h>

#include <cstdlib>

#include "auth/passwd_tool.h"
#include "daemon/client_mode.h"
#include "daemon/engine_descriptors.h"
#include "daemon/server.h"
#include "daemon/startup.h"

namespace quorl::daemon {
namespace {

// An empty variable counts as unset, so QUORL_LISTEN="" still gives ":3567".
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return v;
}

}  // namespace

// Flag defaults are read from the env when the flags are defined, so a flag given on the command
// line overrides its env var. The engine help text lists the names from engineDescriptors. The
// usage lambda keeps references to fs and err, so both must outlive any call to usage.
void defineDaemonFlags(FlagSet& fs, DaemonFlags& f, Writer& err) {
  fs.StringVar(&f.listen, "listen", envOr("QUORL_LISTEN", ":3567"), "listen address");
  fs.StringVar(&f.stacksDir, "stacks-dir", envOr("QUORL_STACKS_DIR", "/var/db/quorl/stacks"),
               "stacks directory");
  fs.StringVar(&f.storageBase, "storage-base", envOr("QUORL_STORAGE_BASE", ""),
               "default App data location");
  fs.StringVar(&f.engine, "engine", envOr("QUORL_ENGINE", ""),
               "default engine (" + engineNamesText(engineDescriptors()) + ")");
  fs.StringVar(&f.podmanSocket, "podman-socket", envOr("QUORL_PODMAN_SOCKET", ""),
               "podman API socket");
  fs.StringVar(&f.hostAddr, "host-addr", envOr("QUORL_HOST_ADDR", ""),
               "host address advertised to the UI");
  fs.StringVar(&f.catalogURL, "catalog-url", envOr("QUORL_CATALOG_URL", ""),
               "bootstrap catalog on first run");
  fs.StringVar(&f.allowedHosts, "allowed-hosts", envOr("QUORL_ALLOWED_HOSTS", ""),
               "more names this host answers to, comma-separated (a reverse proxy's)");
  fs.StringVar(&f.auth, "auth", envOr("QUORL_AUTH", ""),
               "sign-in: password (default), or none when only loopback or --trusted-proxy can "
               "connect");
  fs.StringVar(&f.trustedProxy, "trusted-proxy", envOr("QUORL_TRUSTED_PROXY", ""),
               "reverse proxy addresses or ranges, comma-separated (their X-Forwarded-For is "
               "believed)");
  fs.BoolVar(&f.version, "version", false, "print version and exit");
  fs.BoolVar(&f.v, "v", false, "print version and exit (alias)");
  fs.SetOutput(&err);
  fs.SetUsage([&fs, &err] {
    (void)err.Write(fmt::format(
        "dovuva {}\n\nUsage: quorld [flags]\n       quorld passwd [--user NAME] "
        "[--password-stdin]\n       quorld <command> [args]   (see `dovuva help`)\n\nEach flag "
        "can also be set with its QUORL_* env var; the flag wins.\n\nFlags:\n",
        kVersion));
    (void)err.Write(fs.Defaults());
  });
}

// Overwrites every QUORL_* variable with the parsed value, including empty ones. For example,
// rebuildBackends reads QUORL_ENGINE through envValue, which treats empty as none, so `--engine=`
// clears the env choice.
void writeBackFlags(const DaemonFlags& f) {
  const std::pair<const char*, const std::string*> vars[] = {
      {"QUORL_LISTEN", &f.listen},
      {"QUORL_STACKS_DIR", &f.stacksDir},
      {"QUORL_STORAGE_BASE", &f.storageBase},
      {"QUORL_ENGINE", &f.engine},
      {"QUORL_PODMAN_SOCKET", &f.podmanSocket},
      {"QUORL_HOST_ADDR", &f.hostAddr},
      {"QUORL_CATALOG_URL", &f.catalogURL},
      {"QUORL_ALLOWED_HOSTS", &f.allowedHosts},
      {"QUORL_AUTH", &f.auth},
      {"QUORL_TRUSTED_PROXY", &f.trustedProxy},
  };
  for (const auto& [name, value] : vars) ::setenv(name, value->c_str(), 1);
}

// args[0] is the program name. `passwd` is checked first, then CLI commands, and only other
// invocations parse daemon flags.
int Main(const std::vector<std::string>& args, Reader& in, Writer& out, Writer& err) {
  if (args.size() >= 2 && args[1] == "passwd") {
    std::vector<std::string> rest(args.begin() + 2, args.end());
    auto st = auth::runPasswd(in, rest, out);
    if (st) return 0;
    // A help request still exits with 1 but prints no error line.
    if (!IsHelpRequested(st.error())) {
      (void)err.Write(fmt::format("dovuva passwd: {}\n", st.error().message()));
    }
    return 1;
  }
  if (isCLIInvocation(args)) return runCLI(in, args, out, err);

  FlagSet fs(args.empty() ? "dovuva" : args[0]);
  DaemonFlags flags;
  defineDaemonFlags(fs, flags, err);
  std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  ParseOutcome outcome = fs.Parse(rest);
  // A failed parse, help included, returns the exit code the FlagSet chose.
  if (!outcome.ok()) return outcome.exit_code();
  // Either -version or its -v alias prints the version and exits with 0.
  if (flags.version || flags.v) {
    (void)out.Write(fmt::format("dovuva {}\n", kVersion));
    return 0;
  }
  // Must run before runDaemon so that code reading QUORL_* later sees the flag values.
  writeBackFlags(flags);
  return runDaemon(out);
}

}  // namespace quorl::daemon
