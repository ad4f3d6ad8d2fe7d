/*
 * Decides whether the process runs as the command-line client and, for now, answers every client
 * run with a fixed error and exit status 1.
 */
#include "daemon/client_mode.h"

#include <array>
#include <string_view>

#include "base/text.h"

namespace quorl::daemon {
namespace {

constexpr std::array<std::string_view, 14> kClientCommands = {
    "ls",       "status", "up",      "down",    "restart", "update", "logs",
    "rollback", "delete", "install", "catalog", "prune",   "exec",   "help",
};

}  // namespace

bool isCLIInvocation(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  // The base name alone decides: a program named quorl is the client with any arguments; otherwise
  // args[1] must match a name exactly, so "quorld ls" is a client run and "quorld" alone is not.
  if (BaseName(args[0]) == "quorl") return true;
  if (args.size() < 2) return false;
  for (auto c : kClientCommands) {
    if (args[1] == c) return true;
  }
  return false;
}

int runCLI(Reader&, const std::vector<std::string>&, Writer&, Writer& err) {
  (void)err.Write("quorl: the command-line client is not built yet\n");
  return 1;
}

}  // namespace quorl::daemon
