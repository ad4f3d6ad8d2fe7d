/*
 * Runs pkg install for the doctor one install at a time across the process: a caller polls a
 * shared mutex until it gets the turn or its context ends, then runs pkg with its output streamed
 * into out.
 */
#include "doctor/pkg_install.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "base/text.h"

extern char** environ;

namespace quorl::doctor {
namespace {

std::mutex& installLock() {
  static std::mutex mu;
  return mu;
}

std::vector<std::string> environmentWith(const std::string& entry) {
  std::vector<std::string> env;
  // The key keeps the '=', e.g. "LOCK_RETRIES=", so any inherited value is dropped and the entry
  // appears once.
  std::string key = entry.substr(0, entry.find('=') + 1);
  for (char** e = environ; e && *e; ++e) {
    if (!std::string_view(*e).starts_with(key)) env.emplace_back(*e);
  }
  env.push_back(entry);
  return env;
}

}  // namespace

Status PkgInstall(const ContextPtr& ctx, Writer& out, const std::string& packages,
                  const PkgHost& host) {
  // Polled rather than a timed lock, whose wait ThreadSanitizer cannot
  // follow; the wait between tries ends with the context.
  std::unique_lock lock(installLock(), std::defer_lock);
  while (!lock.try_lock()) {
    (void)ctx->WaitFor(std::chrono::milliseconds(100));
    // Returning here runs no command and writes nothing to out.
    if (auto err = ctx->Err()) return Fail(*err);
  }
  std::vector<std::string> args{"install", "-y"};
  for (const std::string& p : Fields(packages)) args.push_back(p);
  (void)out.Write(fmt::format("$ {} {}\n", host.pkg, Join(args, " ")));
  hostexec::Options opts;
  opts.Env = environmentWith("LOCK_RETRIES=120");
  opts.Stdout = &out;
  opts.Stderr = &out;
  opts.KillGroup = true;
  hostexec::Runner& runner = host.runner ? *host.runner : hostexec::Default();
  return runner.RunOpts(ctx, opts, host.pkg, args);
}

}  // namespace quorl::doctor
