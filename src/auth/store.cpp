/*
 * Keeps one account record as JSON, with a read cache, locking across processes and bcrypt
 * hashing, plus helpers for tokens, setup codes and validation. Reads go through refresh, which
 * compares a stat stamp with the cached one and decodes the file only when the two differ. Every
 * write goes through change, in this order: take mu_, take the lock file, force a re-read, edit a
 * copy, write the file, then record a new stamp. Hashing runs before change is entered, and
 * password checks spend one bcrypt run even when there is no account.
 */
#include "auth/store.h"

#include <crypt.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/text.h"

namespace quorl::auth {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Thirty-two characters, so the low five bits of a random byte pick one of them evenly.
constexpr std::string_view kSetupAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::string_view kDummyPassword = "not-the-password-000";  // 20 characters

// ---- bcrypt ----------------------------------------------------------------

class Bcrypt : public PasswordHasher {
 public:
  explicit Bcrypt(int cost) : cost_(cost) {}

  // Refused before hashing because crypt_r reads a C string and would hash only the part before
  // the NUL.
  Result<std::string> Hash(std::string_view password) override {
    if (password.find('\0') != std::string_view::npos) {
      return Fail("the password cannot contain a NUL character", ErrorKind::kInvalid);
    }
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // Asks libxcrypt for a fresh "$2b$" setting at cost_; a null entropy pointer lets it draw its
    // own random bytes.
    if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost_), nullptr, 0, salt,
                         sizeof salt) == nullptr) {
      return Fail(ErrnoError("bcrypt salt"));
    }
    return run(std::string(password), salt);
  }

  bool Matches(std::string_view hash, std::string_view password) override {
    const bool bcryptHash =
        hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
    // The comparison runs even for input that cannot match, so the answer
    // takes as long either way.
    if (!bcryptHash) {
      (void)Hash(password);
      return false;
    }
    // The stored hash serves as the setting, so crypt_r reuses its salt and cost, and a right
    // password reproduces the same text.
    auto got = run(std::string(password), std::string(hash).c_str());
    if (!got) return false;
    // These checks come after the bcrypt run, so refused passwords still cost one full comparison.
    if (password.find('\0') != std::string_view::npos) return false;
    if (password.size() > kPasswordMaxBytes) return false;  // bcrypt reads only 72
    return constantTimeEqual(*got, hash);
  }

 private:
  static Result<std::string> run(const std::string& password, const char* setting) {
    // crypt_data is zeroed first, which is the state crypt_r expects on a fresh use.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof *data);
    const char* out = crypt_r(password.c_str(), setting, data.get());
    // libxcrypt reports failure either with null or with a text that starts with '*', and such a
    // text never equals a real hash.
    if (out == nullptr || out[0] == '*') return Fail("bcrypt failed", ErrorKind::kInvalid);
    return std::string(out);
  }
  int cost_;
};

// ---- JSON ------------------------------------------------------------------

std::string timeText(Clock::SysTime t) { return FormatRFC3339Local(t); }

// A missing key and a null both read as an empty string. Only a present value of another type
// fails: {"user": 5} gives "user: expected a string, found number".
Result<std::string> getString(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Failf(ErrorKind::kInvalid, "{}: expected a string, found {}", key, it->type_name());
  }
  return it->get<std::string>();
}

Result<Clock::SysTime> getTime(const json& obj, const char* key) {
  QUORL_ASSIGN_OR_RETURN(std::string text, getString(obj, key));
  // Only a missing or null key gives the zero time; a present empty string still goes to the
  // parser.
  if (text.empty() && (!obj.contains(key) || obj.at(key).is_null())) return Clock::SysTime{};
  auto t = ParseRFC3339(text);
  if (!t) return Fail(Error::Wrap(key, ErrorKind::kInvalid, t.error()));
  return *t;
}

// A missing or null key gives an empty list; one element that is not a string fails the whole
// list.
Result<std::vector<std::string>> getStrings(const json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) {
    return Failf(ErrorKind::kInvalid, "{}: expected a list, found {}", key, it->type_name());
  }
  for (const auto& v : *it) {
    if (!v.is_string()) return Failf(ErrorKind::kInvalid, "{}: expected strings", key);
    out.push_back(v.get<std::string>());
  }
  return out;
}

Status checkObject(const json& v, std::string_view what) {
  if (!v.is_object()) {
    return Failf(ErrorKind::kInvalid, "{}: expected an object, found {}", what, v.type_name());
  }
  return Ok();
}

// Two digits per byte, high nibble first: byte 0xA3 becomes "a3", so n bytes give 2n characters.
std::string hexOf(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; i++) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

Status randomBytes(unsigned char* buf, std::size_t n) {
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so this loops until all n bytes
  // are filled.
  while (got < n) {
    ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("random source"));
    }
    got += static_cast<std::size_t>(r);
  }
  return Ok();
}

bool hasControlChars(std::string_view s) {
  for (unsigned char c : s) {
    // Tab is the one character below 0x20 that is allowed; DEL (0x7f) is refused as well.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<PasswordHasher> BcryptHasher(int cost) { return std::make_shared<Bcrypt>(cost); }

void AuthFile::addEvent(AuthEvent ev) {
  activity.push_back(std::move(ev));
  // Drops the oldest events. With 51 events and a cap of 50, erase removes just the first one.
  if (activity.size() > kActivityCap) {
    activity.erase(activity.begin(), activity.end() - static_cast<long>(kActivityCap));
  }
}

std::string encodeAuthFile(const AuthFile& f) {
  // ordered_json keeps insertion order, so the keys appear as user, hash, sessions, activity,
  // seenAddrs whenever they are present.
  ojson o = ojson::object();
  if (!f.user.empty()) o["user"] = f.user;
  if (!f.hash.empty()) o["hash"] = f.hash;
  if (!f.sessions.empty()) {
    ojson s = ojson::object();
    for (const auto& [id, sess] : f.sessions) {  // std::map: ascending ids
      // Every session writes all four fields, even empty ones; an event leaves out only an empty
      // addr.
      s[id] = ojson{{"browser", sess.browser},
                    {"addr", sess.addr},
                    {"created", timeText(sess.created)},
                    {"lastUsed", timeText(sess.lastUsed)}};
    }
    o["sessions"] = std::move(s);
  }
  if (!f.activity.empty()) {
    ojson a = ojson::array();
    for (const auto& ev : f.activity) {
      ojson e = {{"time", timeText(ev.time)}, {"kind", ev.kind}};
      if (!ev.addr.empty()) e["addr"] = ev.addr;
      e["text"] = ev.text;
      a.push_back(std::move(e));
    }
    o["activity"] = std::move(a);
  }
  if (!f.seenAddrs.empty()) o["seenAddrs"] = f.seenAddrs;
  // The replace handler swaps out invalid UTF-8 instead of throwing. Such text can come from a
  // browser string that trimBrowser cut in the middle of a sequence.
  return o.dump(2, ' ', false, ojson::error_handler_t::replace) + "\n";
}

Result<AuthFile> decodeAuthFile(std::string_view text) {
  // Parsing without exceptions marks bad text as discarded instead of throwing.
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return Fail("not valid JSON", ErrorKind::kInvalid);
  AuthFile f;
  // A file that holds only null decodes to the empty record, as if there were no account.
  if (v.is_null()) return f;
  QUORL_RETURN_IF_ERROR(checkObject(v, "account record"));
  QUORL_ASSIGN_OR_RETURN(f.user, getString(v, "user"));
  QUORL_ASSIGN_OR_RETURN(f.hash, getString(v, "hash"));
  if (auto it = v.find("sessions"); it != v.end() && !it->is_null()) {
    QUORL_RETURN_IF_ERROR(checkObject(*it, "sessions"));
    // Each key of the sessions object becomes a session id. The first bad field ends decoding, and
    // no partial record is returned.
    for (const auto& [id, s] : it->items()) {
      QUORL_RETURN_IF_ERROR(checkObject(s, "session"));
      AuthSession sess;
      QUORL_ASSIGN_OR_RETURN(sess.browser, getString(s, "browser"));
      QUORL_ASSIGN_OR_RETURN(sess.addr, getString(s, "addr"));
      QUORL_ASSIGN_OR_RETURN(sess.created, getTime(s, "created"));
      QUORL_ASSIGN_OR_RETURN(sess.lastUsed, getTime(s, "lastUsed"));
      f.sessions[id] = std::move(sess);
    }
  }
  if (auto it = v.find("activity"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("activity: expected a list", ErrorKind::kInvalid);
    for (const auto& e : *it) {
      QUORL_RETURN_IF_ERROR(checkObject(e, "event"));
      AuthEvent ev;
      QUORL_ASSIGN_OR_RETURN(ev.time, getTime(e, "time"));
      QUORL_ASSIGN_OR_RETURN(ev.kind, getString(e, "kind"));
      QUORL_ASSIGN_OR_RETURN(ev.addr, getString(e, "addr"));
      QUORL_ASSIGN_OR_RETURN(ev.text, getString(e, "text"));
      f.activity.push_back(std::move(ev));
    }
  }
  QUORL_ASSIGN_OR_RETURN(f.seenAddrs, getStrings(v, "seenAddrs"));
  return f;
}

Status checkNewPassword(std::string_view user, std::string_view password) {
  // Refuses a name that is blank after trimming, holds a control character other than tab, or is
  // longer than kUserMaxBytes bytes.
  if (TrimSpace(user).empty() || hasControlChars(user) || user.size() > kUserMaxBytes) {
    return Fail("choose a user name (up to 64 characters)", ErrorKind::kInvalid);
  }
  if (password.empty()) return Fail("enter a password", ErrorKind::kInvalid);
  if (password.size() > kPasswordMaxBytes) {
    return Failf(ErrorKind::kInvalid, "the password can have at most {} bytes", kPasswordMaxBytes);
  }
  // bcrypt's C interface would end the password at the NUL, so its first
  // part alone would sign in.
  if (password.find('\0') != std::string_view::npos) {
    return Fail("the password cannot contain a NUL character", ErrorKind::kInvalid);
  }
  return Ok();
}

Status checkPasswordLength(std::string_view password) {
  // Characters, not bytes: a UTF-8 sequence counts once.
  std::size_t chars = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx): "héllo" is 6 bytes but 5
  // characters.
  for (unsigned char c : password) chars += (c & 0xC0) != 0x80;
  if (chars < kPasswordMinChars) {
    return Failf(ErrorKind::kInvalid, "the password needs at least {} characters",
                 kPasswordMinChars);
  }
  return Ok();
}

std::string sessionID(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Only this digest is stored, so the file never holds a token that can be used to sign in. The
  // 32 digest bytes give a 64-character id.
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return hexOf(digest, sizeof digest);
}

std::string trimBrowser(std::string_view browser) {
  return std::string(browser.substr(0, kBrowserCap));
}

Result<std::string> newSetupCode() {
  unsigned char b[12];
  QUORL_RETURN_IF_ERROR(randomBytes(b, sizeof b));
  std::string code;
  for (std::size_t i = 0; i < sizeof b; i++) {
    // Dashes go before the 5th and the 9th character, giving the form XXXX-XXXX-XXXX with 12 code
    // characters.
    if (i == 4 || i == 8) code.push_back('-');
    // Keeping the low five bits gives an index from 0 to 31 into the alphabet.
    code.push_back(kSetupAlphabet[b[i] & 31]);
  }
  return code;
}

std::string normalizeCode(std::string_view code) {
  std::string out;
  for (char c : ToUpper(TrimSpace(code))) {
    // Only '-' and spaces are removed, so a typed "abcd-efgh ijkl" compares as "ABCDEFGHIJKL".
    if (c != '-' && c != ' ') out.push_back(c);
  }
  return out;
}

Error errAccountExists() {
  return Error("the account already exists: sign in", ErrorKind::kAlreadyExists);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Lengths may end the comparison early. Texts of equal length are always scanned in full, with
  // each XOR ORed into diff, so any byte that differs leaves diff non-zero.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); i++) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// ---- the store -------------------------------------------------------------

AuthStore::AuthStore(std::string path, Clock& clock, std::shared_ptr<PasswordHasher> hasher)
    : path_(std::move(path)), clock_(clock), hasher_(std::move(hasher)) {}

Status AuthStore::refresh() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    // A missing file is an empty record with an unknown stamp, so the file is read as soon as it
    // appears.
    if (errno == ENOENT) {
      f_ = AuthFile{};
      mod_ = Stamp{};
      return Ok();
    }
    return Fail(ErrnoError("stat " + path_));
  }
  // The modification time alone misses two writes within one clock tick;
  // a rename gives the file a new inode, and most changes a new size.
  Stamp now{true, st.st_dev, st.st_ino, st.st_size,
            static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
  // An unchanged stamp keeps the cache and skips both the read and the decode.
  if (now == mod_) return Ok();
  QUORL_ASSIGN_OR_RETURN(std::string text, ReadFile(path_));
  auto f = decodeAuthFile(text);
  // On a decode error f_ and mod_ stay as they were, so the next call reads the file again.
  if (!f) return Fail(Error::Wrap(path_, f.error()));
  f_ = std::move(*f);
  mod_ = now;
  return Ok();
}

Result<AuthFile> AuthStore::read() {
  std::lock_guard lock(mu_);
  QUORL_RETURN_IF_ERROR(refresh());
  return f_;
}

bool AuthStore::hasAccount() {
  auto f = read();
  // A read or decode error counts as no account.
  return f && !f->hash.empty();
}

Result<int> AuthStore::lockFile() {
  QUORL_RETURN_IF_ERROR(MakeDirs(DirName(path_), 0755));
  // The lock is taken on a separate file that this code never replaces, so every process locks the
  // same inode whatever happens to auth.json.
  const std::string lockPath = path_ + ".lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("open " + lockPath));
  // flock blocks until the other process lets go, and a signal only causes a retry. On any other
  // failure the descriptor is closed before returning.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    Error e = ErrnoError("lock " + lockPath);
    ::close(fd);
    return Fail(std::move(e));
  }
  return fd;
}

namespace {

// Holds the lock file open and locked until destroyed.
struct FileLock {
  int fd;
  // Runs at every exit from the scope, including the early returns of the error macros, so the
  // file lock is released with the change.
  ~FileLock() {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
};

}  // namespace

Status AuthStore::change(const std::function<Status(AuthFile&)>& edit) {
  std::lock_guard lock(mu_);
  QUORL_ASSIGN_OR_RETURN(int fd, lockFile());
  FileLock held{fd};
  mod_ = Stamp{};  // re-read whatever the file's identity
  QUORL_RETURN_IF_ERROR(refresh());
  // The edit works on a copy, so a failing edit or write leaves f_ unchanged.
  AuthFile f = f_;
  QUORL_RETURN_IF_ERROR(edit(f));
  QUORL_RETURN_IF_ERROR(WriteFileAtomic(path_, encodeAuthFile(f), 0600));
  f_ = std::move(f);
  struct stat st {};
  // Stamping the file just written lets the next read skip reading back its own write. If stat
  // fails, the unknown stamp forces a re-read.
  if (::stat(path_.c_str(), &st) == 0) {
    mod_ = Stamp{true, st.st_dev, st.st_ino, st.st_size,
                 static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
  } else {
    mod_ = Stamp{};
  }
  return Ok();
}

Status AuthStore::setAccount(std::string_view userIn, std::string_view password,
                             std::string_view keep, std::string_view addr, bool firstOnly) {
  const std::string user(TrimSpace(userIn));
  QUORL_RETURN_IF_ERROR(checkNewPassword(user, password));
  // Hashing costs a full bcrypt run, so it is done before change takes mu_ and the file lock. The
  // time is also read here, once.
  QUORL_ASSIGN_OR_RETURN(std::string hash, hasher_->Hash(password));
  const auto now = clock_.Now();
  return change([&](AuthFile& f) -> Status {
    // Checked inside change, so two first-time setups racing each other cannot both create an
    // account.
    if (firstOnly && !f.hash.empty()) return Fail(errAccountExists());
    AuthEvent ev{now, "", std::string(addr), ""};
    if (f.hash.empty()) {
      ev.kind = "setup";
      ev.text = "Account created";
    } else if (f.user == user) {
      ev.kind = "password";
      ev.text = "Password changed";
    } else {
      ev.kind = "user";
      ev.text = fmt::format("User name changed to {}, password set", user);
    }
    f.user = user;
    f.hash = hash;
    // Ids made by sessionID are 64 characters long, so an empty keep matches none of them and ends
    // every session.
    std::erase_if(f.sessions, [&](const auto& kv) { return kv.first != keep; });
    f.addEvent(std::move(ev));
    return Ok();
  });
}

const std::string& AuthStore::dummyHash() {
  // call_once makes the dummy hash once per store, paying for it on the first check without an
  // account. A failed Hash leaves it empty, and Matches then spends the time in its non-bcrypt
  // branch.
  std::call_once(dummyOnce_, [this] {
    auto h = hasher_->Hash(kDummyPassword);
    dummyHash_ = h ? *h : "";
  });
  return dummyHash_;
}

bool AuthStore::checkPassword(std::string_view user, std::string_view password) {
  auto f = read();
  if (!f || f->hash.empty()) {
    (void)hasher_->Matches(dummyHash(), password);
    return false;
  }
  // Both comparisons run before they are combined, so a wrong user name still pays for the bcrypt
  // comparison.
  const bool userOK = constantTimeEqual(TrimSpace(user), f->user);
  const bool passOK = hasher_->Matches(f->hash, password);
  return userOK && passOK;
}

Result<std::string> AuthStore::newSession(std::string_view browser, std::string_view addr) {
  unsigned char b[32];
  QUORL_RETURN_IF_ERROR(randomBytes(b, sizeof b));
  // 32 random bytes give a 64-character token; only its SHA-256 goes into the file.
  const std::string token = hexOf(b, sizeof b);
  const auto now = clock_.Now();
  auto st = change([&](AuthFile& f) -> Status {
    // Each sign-in prunes idle sessions, using the same limit that session() enforces when a
    // session is used.
    std::erase_if(f.sessions,
                  [&](const auto& kv) { return now - kv.second.lastUsed > kSessionIdle; });
    f.sessions[sessionID(token)] = AuthSession{trimBrowser(browser), std::string(addr), now, now};
    const bool seen = std::find(f.seenAddrs.begin(), f.seenAddrs.end(), addr) != f.seenAddrs.end();
    if (!seen) {
      // The very first address has nothing to compare with, so it is recorded without an event.
      if (!f.seenAddrs.empty()) {
        f.addEvent(AuthEvent{now, "new-address", std::string(addr),
                             "Signed in from an address not seen before"});
      }
      f.seenAddrs.emplace_back(addr);
      // Keeps the last 100 addresses: adding the 101st drops the oldest.
      if (f.seenAddrs.size() > kSeenAddrCap) {
        f.seenAddrs.erase(f.seenAddrs.begin(), f.seenAddrs.end() - static_cast<long>(kSeenAddrCap));
      }
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return token;
}

std::string AuthStore::session(std::string_view token) {
  if (token.empty()) return "";
  const std::string id = sessionID(token);
  auto f = read();
  if (!f) return "";
  auto it = f->sessions.find(id);
  if (it == f->sessions.end()) return "";
  const auto now = clock_.Now();
  // Example: a session last used 720 hours and one second ago has expired. One used 30 minutes ago
  // is accepted without any write.
  if (now - it->second.lastUsed > kSessionIdle) return "";
  if (now - it->second.lastUsed > kSessionRefresh) {
    (void)change([&](AuthFile& g) -> Status {
      if (auto s = g.sessions.find(id); s != g.sessions.end()) s->second.lastUsed = now;
      return Ok();
    });
  }
  return id;
}

Status AuthStore::endSessions(std::string_view keep, const std::vector<std::string>& ids) {
  return change([&](AuthFile& f) -> Status {
    // When ids are given, keep is ignored, and an unknown id is simply not found.
    if (!ids.empty()) {
      for (const auto& id : ids) f.sessions.erase(id);
    } else {
      std::erase_if(f.sessions, [&](const auto& kv) { return kv.first != keep; });
    }
    return Ok();
  });
}

Status AuthStore::note(AuthEvent ev) {
  return change([&](AuthFile& f) -> Status {
    f.addEvent(ev);
    return Ok();
  });
}

std::string AuthStore::setupCodePath() const { return JoinPath(DirName(path_), "setup-code"); }

Result<std::string> AuthStore::ensureSetupCode() {
  // An unreadable or blank file is treated as missing and gets a new code.
  if (auto text = ReadFile(setupCodePath()); text) {
    std::string code(TrimSpace(*text));
    if (!code.empty()) return code;
  }
  QUORL_ASSIGN_OR_RETURN(std::string code, newSetupCode());
  const std::string path = setupCodePath();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("open " + path));
  const std::string text = code + "\n";
  ssize_t n = ::write(fd, text.data(), text.size());
  // errno is saved before close can overwrite it. A close failure is reported only when write
  // itself succeeded, and a short write is reported as EIO.
  int werr = errno;
  if (::close(fd) != 0 && n >= 0) return Fail(ErrnoError("close " + path));
  if (n != static_cast<ssize_t>(text.size())) {
    return Fail(ErrnoError("write " + path, n < 0 ? werr : EIO));
  }
  return code;
}

bool AuthStore::checkSetupCode(std::string_view code) {
  auto text = ReadFile(setupCodePath());
  if (!text) return false;
  const std::string want = normalizeCode(*text);
  // A blank file never matches, not even an empty typed code.
  if (want.empty()) return false;
  return constantTimeEqual(normalizeCode(code), want);
}

Status AuthStore::removeSetupCode() {
  const std::string path = setupCodePath();
  // A missing file is reported as an error as well.
  if (::unlink(path.c_str()) != 0) return Fail(ErrnoError("remove " + path));
  return Ok();
}

Result<std::string> AuthStore::setAside() {
  std::lock_guard lock(mu_);
  QUORL_ASSIGN_OR_RETURN(int fd, lockFile());
  FileLock held{fd};
  // Forces a decode even when the cached stamp matches, so the check sees the file as it is now.
  mod_ = Stamp{};
  auto st = refresh();
  // Only errors of kind kInvalid, the kind decode failures carry, move the file. Success moves
  // nothing, and any other error is returned as it is.
  if (st || !st.error().Is(ErrorKind::kInvalid)) {
    if (!st) return Fail(st.error());
    return std::string();
  }
  std::time_t secs = std::chrono::system_clock::to_time_t(clock_.Now());
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[32];
  // The stamp is 15 characters, well within the buffer. If the name is already taken, the loop
  // tries "-2", then "-3", and so on.
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string aside = path_ + ".damaged-" + stamp;
  for (int i = 2; PathExists(aside); i++) {
    aside = fmt::format("{}.damaged-{}-{}", path_, stamp, i);
  }
  if (::rename(path_.c_str(), aside.c_str()) != 0) return Fail(ErrnoError("rename " + path_));
  // The record is now empty and the stamp unknown, so the next read finds no file and a new
  // account can be made.
  f_ = AuthFile{};
  mod_ = Stamp{};
  return aside;
}

}  // namespace quorl::auth
