/*
 * Finds the program listening on a host TCP port, either from sockstat's output or from the
 * kernel's tables under a proc root. The /proc route collects the inodes of sockets in the listen
 * state on the port from net/tcp and net/tcp6. It then walks each numeric process folder, looks
 * for an fd link of the form "socket:[inode]", and returns the first holder's non-empty comm.
 * ListenerName picks the route from engine::Host() and bounds either one with a 2-second context
 * derived from the caller's.
 */
#include "install/listeners.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "engine/platform.h"
#include "hostexec/runner.h"

namespace quorl::install {

namespace {

// Applies to both routes; the /proc scan checks it between processes.
constexpr auto kSockstatLimit = std::chrono::seconds(2);
// The st column is hex; only rows in this state are counted.
constexpr std::string_view kListenState = "0A";

// Splits on single spaces and drops the empty pieces, so runs of spaces collapse: "  a   b " gives
// {"a", "b"}.
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  for (const auto& f : Split(TrimSpace(line), " ")) {
    if (!f.empty()) out.push_back(f);
  }
  return out;
}

// Socket inodes listening on the port in one of the kernel's tables: lines
// "sl local_address rem_address st ... uid timeout inode", the local
// address ending in ":" and the port in hex.
void listeningInodes(const std::string& table, int port, std::set<std::string>& out) {
  auto text = ReadFile(table);
  if (!text) return;
  // The first line of each table is the column heading.
  bool heading = true;
  for (const auto& line : Split(*text, "\n")) {
    if (heading) {
      heading = false;
      continue;
    }
    std::vector<std::string> f = fields(line);
    // f[1] is the local address, f[3] the state and f[9] the inode; shorter rows are skipped.
    if (f.size() < 10 || f[3] != kListenState) continue;
    auto colon = f[1].rfind(':');
    if (colon == std::string::npos) continue;
    // The port follows the last ':' in hex: "0100007F:1F90" gives 8080.
    auto p = ParseInt(std::string_view(f[1]).substr(colon + 1), 16);
    // Inode "0" is not recorded.
    if (p && *p == port && f[9] != "0") out.insert(f[9]);
  }
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether one of the process's descriptors is one of the sockets.
bool holdsSocket(const std::string& fdDir, const std::set<std::string>& inodes) {
  // The fd folder of another user's process usually cannot be opened, which counts as not holding
  // the socket.
  DIR* d = ::opendir(fdDir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  char link[128];
  while (dirent* e = ::readdir(d)) {
    std::string path = fdDir + "/" + e->d_name;
    // readlink does not add a terminator, so only the n bytes it returns are used; "." and ".."
    // are not links and are skipped.
    ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    std::string_view target(link, static_cast<std::size_t>(n));
    if (!target.starts_with("socket:[") || !target.ends_with("]")) continue;
    // Strips "socket:[" (8 characters) and "]": "socket:[4711]" gives "4711".
    if (inodes.contains(std::string(target.substr(8, target.size() - 9)))) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

std::string SockstatCommand(std::string_view output) {
  // The output is trimmed first, so its second line is the first data row after the heading.
  std::vector<std::string> lines = Split(TrimSpace(output), "\n");
  if (lines.size() < 2) return "";
  std::vector<std::string> f = fields(lines[1]);
  return f.size() < 2 ? "" : f[1];
}

std::string ProcListenerName(const std::string& procRoot, int port, const ContextPtr& ctx) {
  std::set<std::string> inodes;
  listeningInodes(procRoot + "/net/tcp", port, inodes);
  listeningInodes(procRoot + "/net/tcp6", port, inodes);
  // Without a listening socket the process folders are never walked.
  if (inodes.empty()) return "";
  DIR* d = ::opendir(procRoot.c_str());
  if (d == nullptr) return "";
  std::string name;
  while (dirent* e = ::readdir(d)) {
    // When ctx ends, the name found so far is returned, which is "" unless a holder was already
    // named.
    if (ctx->Done()) break;
    if (!allDigits(e->d_name)) continue;
    std::string pidDir = procRoot + "/" + e->d_name;
    if (!holdsSocket(pidDir + "/fd", inodes)) continue;
    if (auto comm = ReadFile(pidDir + "/comm")) name = std::string(TrimSpace(*comm));
    // A holder with empty comm does not stop the search.
    if (!name.empty()) break;
  }
  ::closedir(d);
  return name;
}

std::string ListenerName(const ContextPtr& ctx, int port, hostexec::Runner& runner) {
  ContextPtr limited = Context::WithTimeout(ctx, kSockstatLimit);
  std::string name;
  if (engine::Host().sockstatListeners) {
    auto out = runner.Output(limited, "sockstat",
                             {"-46l", "-P", "tcp", "-p", std::to_string(port)});
    // A failed or timed-out sockstat leaves the name empty.
    if (out.ok()) name = SockstatCommand(out.data);
  } else {
    name = ProcListenerName("/proc", port, limited);
  }
  // Cancelling releases the timeout context once its work is done.
  limited->Cancel();
  return name;
}

}  // namespace quorl::install
