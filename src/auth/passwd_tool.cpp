/*
 * The "passwd" subcommand parses its flags, finds auth.json in the parent of the stacks directory
 * and reads the current account. It gets the new password either as one line from the input or
 * typed twice on the terminal without echo, then checks it. It moves a damaged file aside only
 * when asked, writes the account and drops any setup code. Stdin reads file descriptor 0 directly,
 * and runPasswdWith takes the terminal and the hasher as parameters so that both can be replaced.
 */
#include "auth/passwd_tool.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "base/flags.h"
#include "base/text.h"

namespace quorl::auth {
namespace {

class Stdin : public PasswdTerminal {
 public:
  bool IsTerminal() override { return ::isatty(0) == 1; }

  Result<std::string> ReadHidden(Writer& out, std::string_view prompt) override {
    termios old{};
    // tcgetattr succeeds only on a terminal, so piped input is read the same way but its modes are
    // never touched.
    const bool tty = ::tcgetattr(0, &old) == 0;
    if (tty) {
      // Echo is turned off while line editing and signal keys stay on, and a carriage return
      // arrives as a line feed.
      termios quiet = old;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      quiet.c_lflag |= ICANON | ISIG;
      quiet.c_iflag |= ICRNL;
      ::tcsetattr(0, TCSANOW, &quiet);
    }
    (void)out.Write(prompt);
    std::string line;
    Status st = Ok();
    bool any = false;
    for (;;) {
      char c;
      // Reading one byte at a time means nothing after the line is consumed.
      ssize_t n = ::read(0, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        st = Fail(ErrnoError("read"));
        break;
      }
      if (n == 0) {
        // End of input before any byte is an EOF error; after some bytes the partial line is
        // returned.
        if (!any) st = Fail("EOF", ErrorKind::kEof);
        break;
      }
      any = true;
      if (c == '\n') break;
      if (c == '\r') continue;
      // A backspace byte removes the last stored byte, if there is one.
      if (c == '\b') {
        if (!line.empty()) line.pop_back();
        continue;
      }
      line.push_back(c);
    }
    // The old modes are restored on every path out of the loop, errors included. The newline
    // written next replaces the user's Enter, which was not echoed.
    if (tty) ::tcsetattr(0, TCSANOW, &old);
    (void)out.Write("\n");
    if (!st) return Fail(st.error());
    return line;
  }
};

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset.
  return v == nullptr || *v == '\0' ? fallback : v;
}

// Reads up to and including the first line feed (or the end of the input),
// without the carriage returns and line feeds at its end.
Result<std::string> readLine(Reader& in) {
  std::string line;
  char c;
  for (;;) {
    // One byte per read, so the Reader is never advanced past the line.
    auto n = in.Read(std::span<char>(&c, 1));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

PasswdTerminal& StdinTerminal() {
  // One static instance serves every call.
  static Stdin t;
  return t;
}

Status runPasswd(Reader& in, const std::vector<std::string>& args, Writer& out) {
  return runPasswdWith(in, args, out, StdinTerminal(), BcryptHasher());
}

Status runPasswdWith(Reader& in, const std::vector<std::string>& args, Writer& out,
                     PasswdTerminal& term, std::shared_ptr<PasswordHasher> hasher) {
  FlagSet fs("passwd");
  std::string user, stacksDir;
  bool passwordStdin = false, reset = false;
  fs.StringVar(&user, "user", "", "user name (default: keep the current one, or admin)");
  fs.BoolVar(&passwordStdin, "password-stdin", false,
             "read the password from stdin (one line) instead of asking");
  fs.StringVar(&stacksDir, "stacks-dir", envOr("QUORL_STACKS_DIR", "/var/db/quorl/stacks"),
               "the daemon's stacks directory (its parent holds auth.json)");
  fs.BoolVar(&reset, "reset", false,
             "move an auth.json that cannot be read as an account file aside (it is kept) and "
             "start a new one");
  fs.SetOutput(&out);
  fs.SetUsage([&] {
    (void)out.Write(
        "Usage: quorld passwd [flags]\n\nSets the web UI's user name and password and signs "
        "every browser out.\n\nFlags:\n");
    (void)out.Write(fs.Defaults());
  });
  // A parse error ends the command with that status.
  QUORL_RETURN_IF_ERROR(fs.Parse(args).ToStatus());

  struct stat st {};
  // A missing stacks directory only causes a warning, and the file is still placed in its parent.
  if (::stat(stacksDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    (void)out.Write(fmt::format(
        "warning: {} does not exist; if quorld keeps its stacks elsewhere, run this again with "
        "--stacks-dir\n",
        stacksDir));
  }
  // The file sits beside the stacks directory, so "/var/db/quorl/stacks" gives
  // "/var/db/quorl/auth.json".
  AuthStore store(JoinPath(DirName(CleanPath(stacksDir)), "auth.json"), RealClock(),
                  std::move(hasher));
  auto f = store.read();
  bool damaged = false;
  if (!f) {
    // A file that is not an account record would otherwise lock the owner
    // out for good: offer to keep it aside and start afresh.
    if (!f.error().Is(ErrorKind::kInvalid)) return Fail(f.error());
    if (!reset) {
      return Failf(
          "{}; run this again with --reset to move it aside (it is kept) and set a new "
          "account",
          f.error());
    }
    damaged = true;
  }

  std::string name(TrimSpace(user));
  // The stored user name is used only when the file was read.
  if (name.empty() && f) name = f->user;
  if (name.empty()) name = "admin";

  std::string password;
  if (passwordStdin) {
    QUORL_ASSIGN_OR_RETURN(password, readLine(in));
  } else {
    if (!term.IsTerminal()) return Fail("no terminal to ask on: use --password-stdin");
    auto first = term.ReadHidden(out, fmt::format("New password for {}: ", name));
    if (!first) return Fail(first.error());
    auto second = term.ReadHidden(out, "Again: ");
    if (!second) return Fail(second.error());
    // Differing entries stop the command before anything is written.
    if (*first != *second) return Fail("the two passwords differ; nothing changed");
    password = *first;
  }
  // Refuse a bad pair before anything is moved.
  QUORL_RETURN_IF_ERROR(checkNewPassword(name, password));

  if (damaged) {
    // An empty path from setAside means nothing was moved, so no message is printed.
    QUORL_ASSIGN_OR_RETURN(std::string aside, store.setAside());
    if (!aside.empty()) {
      (void)out.Write(fmt::format("Moved the damaged {} aside to {}\n", store.path(), aside));
    }
  }
  QUORL_RETURN_IF_ERROR(store.setAccount(name, password, "", "host", false));
  (void)store.removeSetupCode();
  (void)out.Write(
      fmt::format("Password set for {} in {}; every browser is signed out.\n", name, store.path()));
  return Ok();
}

}  // namespace quorl::auth
