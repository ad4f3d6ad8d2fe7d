// AuthStore: the one web account, its browser sessions, a short activity list
// and the addresses seen before, kept in "auth.json" in the data root, plus the
// one-time "setup-code" file beside it. Two processes change auth.json (the
// daemon and `dovuva passwd`): every change is a read-modify-write under an
// in-process lock and an exclusive lock on "auth.json.lock", re-reading the
// file first; reads use a cached copy refreshed when the file's identity
// (modification time, inode, size) changes. One store per process; every
// method is safe from any thread. Password hashing (bcrypt) runs outside the
// lock and is injectable so tests can use a low cost.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace quorl::auth {

inline constexpr int kBcryptCost = 12;
inline constexpr std::chrono::hours kSessionIdle{720};
inline constexpr std::chrono::hours kSessionRefresh{1};
inline constexpr std::size_t kActivityCap = 50;
inline constexpr std::size_t kSeenAddrCap = 100;
inline constexpr std::size_t kBrowserCap = 200;
inline constexpr std::size_t kUserMaxBytes = 64;
inline constexpr std::size_t kPasswordMaxBytes = 72;
inline constexpr std::size_t kPasswordMinChars = 8;

// Hashes and compares passwords. Implementations are safe from any thread.
class PasswordHasher {
 public:
  virtual ~PasswordHasher() = default;
  // The hash text of password in its modular form ("$2b$12$...").
  virtual Result<std::string> Hash(std::string_view password) = 0;
  // Whether password matches hash; false for a hash that is not a bcrypt hash.
  virtual bool Matches(std::string_view hash, std::string_view password) = 0;
};

// bcrypt through libxcrypt at the given cost. A password holding a NUL byte
// is refused by Hash and never matches (the C interface would cut it there).
std::shared_ptr<PasswordHasher> BcryptHasher(int cost = kBcryptCost);

struct AuthSession {
  std::string browser;  // User-Agent at sign-in, at most 200 bytes
  std::string addr;     // client address at sign-in
  Clock::SysTime created;
  Clock::SysTime lastUsed;
};

struct AuthEvent {
  Clock::SysTime time;
  std::string kind;  // "setup", "password", "user", "new-address", "failed"
  std::string addr;  // a client address, "host" for the account tool, or ""
  std::string text;
};

// The content of auth.json. An account exists exactly when hash is not empty.
struct AuthFile {
  std::string user;
  std::string hash;
  std::map<std::string, AuthSession> sessions;  // by session id
  std::vector<AuthEvent> activity;              // oldest first, at most 50
  std::vector<std::string> seenAddrs;           // oldest first, at most 100

  // Appends ev, keeping the last 50 events.
  void addEvent(AuthEvent ev);
};

// auth.json's text: two-space indentation, empty members left out, final
// newline.
std::string encodeAuthFile(const AuthFile& f);
// Decodes auth.json's text; unknown keys are ignored, wrong types fail
// (kind kInvalid).
Result<AuthFile> decodeAuthFile(std::string_view text);

// Validates a new account (user already trimmed); kind kInvalid with the
// message to show.
Status checkNewPassword(std::string_view user, std::string_view password);
// The web routes' floor for a new password: at least 8 characters (kind
// kInvalid). The host's account tool leaves the choice to the host's admin.
Status checkPasswordLength(std::string_view password);
// The lower-case hexadecimal SHA-256 of the token's text.
std::string sessionID(std::string_view token);
// The browser text cut to its first 200 bytes.
std::string trimBrowser(std::string_view browser);
// A fresh setup code: three groups of four characters joined by "-".
Result<std::string> newSetupCode();
// Trimmed, upper case, without "-" and blanks.
std::string normalizeCode(std::string_view code);
// "the account already exists: sign in" (kind kAlreadyExists).
Error errAccountExists();
// Bytes compared without an early exit (lengths are not secret).
bool constantTimeEqual(std::string_view a, std::string_view b);

class AuthStore {
 public:
  explicit AuthStore(std::string path, Clock& clock = RealClock(),
                     std::shared_ptr<PasswordHasher> hasher = BcryptHasher());
  AuthStore(const AuthStore&) = delete;
  AuthStore& operator=(const AuthStore&) = delete;

  const std::string& path() const { return path_; }
  Clock& clock() { return clock_; }

  // A copy of the record, re-read when the file changed. No file is an empty
  // record. A file that cannot be read or decoded fails (decoding errors read
  // "<path>: <cause>" and have kind kInvalid).
  Result<AuthFile> read();
  // read() succeeded and there is a hash.
  bool hasAccount();
  // The only way anything is written: edit gets the freshly read record under
  // both locks and changes it; its error ends the change with nothing
  // written. The new text replaces auth.json atomically (mode 0600).
  Status change(const std::function<Status(AuthFile&)>& edit);

  // Validates and hashes (outside the locks), then stores the user and hash,
  // ends every session but keep (empty: all) and appends the event from addr:
  // "setup" without an earlier hash, "password" for the same user name,
  // "user" otherwise. firstOnly refuses with errAccountExists() when a hash
  // exists, writing nothing.
  Status setAccount(std::string_view user, std::string_view password, std::string_view keep,
                    std::string_view addr, bool firstOnly);
  // Always runs one bcrypt comparison (a dummy one without an account or
  // with an unreadable file); true only when user (trimmed) and password
  // both match.
  bool checkPassword(std::string_view user, std::string_view password);
  // Makes a session and returns its token (never stored); records a
  // "new-address" event for an address not seen before (unless it is the
  // very first one) and drops sessions idle for more than 30 days.
  Result<std::string> newSession(std::string_view browser, std::string_view addr);
  // The session id of a live session of token, or "". Refreshes "lastUsed"
  // when it is more than an hour old (a failed write is ignored).
  std::string session(std::string_view token);
  // Removes the sessions of ids; with no ids, every session but keep.
  Status endSessions(std::string_view keep, const std::vector<std::string>& ids);
  // Appends one event.
  Status note(AuthEvent ev);

  std::string setupCodePath() const;
  // The code in setup-code, or a new one written there (mode 0600).
  Result<std::string> ensureSetupCode();
  // True when code matches setup-code after normalising both; false when
  // the file is missing or empty.
  bool checkSetupCode(std::string_view code);
  Status removeSetupCode();

  // Moves an auth.json that cannot be decoded aside to
  // "auth.json.damaged-<YYYYmmdd-HHMMSS>" under both locks, so a new account
  // can be made; returns the new name. Nothing is moved (and "" returned)
  // when the file decodes or is absent.
  Result<std::string> setAside();

 private:
  struct Stamp {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };
  // Brings f_ up to date; mu_ held.
  Status refresh();
  // Takes the file lock (creating the folder and the lock file); mu_ held.
  Result<int> lockFile();
  const std::string& dummyHash();

  const std::string path_;
  Clock& clock_;
  const std::shared_ptr<PasswordHasher> hasher_;

  std::mutex mu_;  // guards f_ and mod_; held for a whole change
  AuthFile f_;
  Stamp mod_;

  std::once_flag dummyOnce_;
  std::string dummyHash_;
};

}  // namespace quorl::auth
