// Pieces the end-to-end tests share to run the built daemon as a child
// process: the environment it gets, the argv/envp vectors posix_spawn takes,
// spawning with both, reading its output up to a deadline, and its exit code.
// Header-only; every function is free of state, so any thread may call it.
// Each test keeps its own process class around these for what only it needs
// (a pseudo-terminal, standard input, a new session, reader threads).
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace quorl::e2e {

using SteadyClock = std::chrono::steady_clock;

// Which inherited variables a child does not get, besides those named in
// extra (always dropped).
enum class Inherit {
  kWithoutQuorl,       // none named QUORL_*: the test sets all the daemon reads
  kWithoutOverridden,  // QUORL_* ones pass through
};

// This process's environment, less what `inherit` drops, then extra as
// NAME=value.
inline std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& extra,
                                                 Inherit inherit = Inherit::kWithoutQuorl) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // A variable given in extra is never inherited as well: the child would
    // read the first of the two, the inherited one.
    bool drop = extra.contains(kv.substr(0, kv.find('='))) ||
                (inherit == Inherit::kWithoutQuorl && kv.rfind("QUORL_", 0) == 0);
    if (!drop) env.push_back(kv);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// Null-terminated pointers into texts, for argv and envp; texts must outlive
// the result.
inline std::vector<char*> cStrings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Starts args[0] with args and env through posix_spawn into pid; what
// posix_spawn returned (0 on success).
inline int spawnChild(pid_t& pid, std::vector<std::string> args, std::vector<std::string> env,
                      const posix_spawn_file_actions_t* fa,
                      const posix_spawnattr_t* attr = nullptr) {
  std::vector<char*> argv = cStrings(args), envp = cStrings(env);
  return ::posix_spawn(&pid, args[0].c_str(), fa, attr, argv.data(), envp.data());
}

// What readSome found.
enum class ReadResult {
  kData,     // a chunk was appended
  kEnd,      // end of file, or read failed
  kTimeout,  // nothing came before the deadline (or poll failed)
};

// Appends the next chunk readable from fd to buf, waiting until deadline.
inline ReadResult readSome(int fd, std::string& buf, SteadyClock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return ReadResult::kTimeout;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return ReadResult::kTimeout;
  char b[4096];
  ssize_t n = ::read(fd, b, sizeof b);
  if (n <= 0) return ReadResult::kEnd;
  buf.append(b, static_cast<std::size_t>(n));
  return ReadResult::kData;
}

// Everything left on fd up to end of file (or an error).
inline std::string drain(int fd) {
  std::string s;
  char b[4096];
  ssize_t n;
  while ((n = ::read(fd, b, sizeof b)) > 0) s.append(b, static_cast<std::size_t>(n));
  return s;
}

// The exit code of a waitpid status; 128 + the signal for a killed child.
inline int exitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Kills pid with SIGKILL and reaps it, for destructors of children still
// running.
inline void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace quorl::e2e
