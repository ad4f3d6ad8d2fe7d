/*
 * Tests the account store over a temporary folder. Each test builds a StoreFixture whose FakeClock
 * drives session idle limits and whose cost-4 bcrypt keeps hashing quick. It then calls the store
 * and checks both its answers and the exact JSON text it leaves at root/auth.json. The checks
 * cover input validation, the activity log and its caps, session tokens against the ids kept on
 * disk, and the setup code. A second store over the same file stands for another process, and
 * failed or refused changes must leave the file byte for byte as it was.
 */
#include "auth/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/test_support.h"
#include "base/file.h"
#include "base/text.h"

namespace quorl::auth {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// One hasher is shared by every test here; cost 4 is far cheaper than the default cost 12 checked
// in RealCostHash, so tests that set many passwords stay fast.
std::shared_ptr<PasswordHasher> fastHasher() {
  static auto h = BcryptHasher(4);
  return h;
}

// Gives "<missing>" instead of dereferencing an empty result, so a comparison against an
// unreadable file fails with a readable value.
std::string fileText(const std::string& path) {
  auto t = ReadFile(path);
  return t ? *t : "<missing>";
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Only the permission bits are kept, so the result compares directly with 0600 whatever the file
  // type bits are.
  return st.st_mode & 0777;
}

// Members are built in declaration order: tmp must exist before path is formed from it, and the
// store takes path and clock, so reordering these fields would hand the store an empty path.
struct StoreFixture {
  TempDir tmp;
  FakeClock clock;
  // Nothing makes the root folder up front; tests that write rely on the store to create it, and
  // SetupCode makes it by hand first.
  std::string path = tmp.str() + "/root/auth.json";
  AuthStore store{path, clock, fastHasher()};
};

TEST(AuthStore, NoFileIsNoAccount) {
  StoreFixture fx;
  // With no file, read gives an empty record rather than an error, and reading must not create the
  // file.
  auto f = fx.store.read();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE(f->user.empty());
  EXPECT_FALSE(fx.store.hasAccount());
  EXPECT_FALSE(fx.store.checkPassword("admin", "x"));
  EXPECT_FALSE(PathExists(fx.path));
}

TEST(AuthStore, NewAccountValidation) {
  struct Case {
    std::string user, password, err;
  };
  // twoByte is 64 copies of the two-byte UTF-8 "é", 128 bytes in all; it is refused while 64 ASCII
  // letters pass, so the limit is counted in bytes.
  std::string name64(64, 'a'), name65(65, 'a'), twoByte;
  for (int i = 0; i < 64; i++) twoByte += "é";
  const std::string userErr = "choose a user name (up to 64 characters)";
  // Newline and DEL are refused in a user name but a tab is accepted, a name of only spaces counts
  // as empty, and the password limit is 72 bytes, the most bcrypt uses; a padded password passes
  // untrimmed.
  std::vector<Case> cases = {
      {"admin", "pw", ""},
      {name64, "pw", ""},
      {name65, "pw", userErr},
      {twoByte, "pw", userErr},
      {"ad\nmin", "pw", userErr},
      {"ad\x7fmin", "pw", userErr},
      {"ad\tmin", "pw", ""},
      {"", "", userErr},  // the user name is checked first
      {"  ", "pw", userErr},
      {"admin", "", "enter a password"},
      {"admin", std::string(72, 'x'), ""},
      {"admin", std::string(73, 'x'), "the password can have at most 72 bytes"},
      {"admin", " spaced ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.password);
    auto st = checkNewPassword(c.user, c.password);
    // Success maps to the empty string so valid and invalid cases compare against one err field.
    EXPECT_EQ(st ? "" : st.error().message(), c.err);
    if (!st) {
      EXPECT_TRUE(st.error().Is(ErrorKind::kInvalid));
    }
  }
}

TEST(AuthStore, SetAccountEventsAndSessions) {
  StoreFixture fx;
  // The padding shows that only the user name is trimmed; false allows replacing an existing
  // account, and "" keeps no session.
  ASSERT_TRUE(fx.store.setAccount(" admin ", " pw ", "", "host", false));
  EXPECT_TRUE(fx.store.hasAccount());
  EXPECT_TRUE(fx.store.checkPassword("admin", " pw "));
  EXPECT_TRUE(fx.store.checkPassword("  admin", " pw "));  // user trimmed
  EXPECT_FALSE(fx.store.checkPassword("admin", "pw"));     // password is not trimmed
  EXPECT_FALSE(fx.store.checkPassword("root", " pw "));

  auto a = fx.store.newSession("browser A", "10.0.0.1");
  auto b = fx.store.newSession("browser B", "10.0.0.1");
  ASSERT_TRUE(a && b);
  // session() maps a token to its stored session id, and that id, not the token, is what
  // setAccount is told to keep.
  const std::string keep = fx.store.session(*a);
  ASSERT_FALSE(keep.empty());

  // Changing the password while keeping a's id ends every other session, here b; the later change
  // with no id to keep ends a too.
  ASSERT_TRUE(fx.store.setAccount("admin", "new", keep, "10.0.0.1", false));
  EXPECT_EQ(fx.store.session(*a), keep);
  EXPECT_EQ(fx.store.session(*b), "");
  ASSERT_TRUE(fx.store.setAccount("boss", "newer", "", "host", false));
  EXPECT_EQ(fx.store.session(*a), "");

  auto f = fx.store.read();
  ASSERT_TRUE(f);
  // Three changes give three events, and the kind follows what changed: creation is "setup", a
  // password-only change "password", a rename with a new password "user".
  ASSERT_EQ(f->activity.size(), 3u);
  EXPECT_EQ(f->activity[0].kind, "setup");
  EXPECT_EQ(f->activity[0].text, "Account created");
  EXPECT_EQ(f->activity[0].addr, "host");
  EXPECT_EQ(f->activity[1].kind, "password");
  EXPECT_EQ(f->activity[1].text, "Password changed");
  EXPECT_EQ(f->activity[2].kind, "user");
  EXPECT_EQ(f->activity[2].text, "User name changed to boss, password set");
  EXPECT_EQ(f->user, "boss");
  // $2b$04$ is the bcrypt prefix for cost 4, showing the store hashed with the fixture's hasher.
  EXPECT_TRUE(f->hash.starts_with("$2b$04$"));
}

TEST(AuthStore, FirstOnlyLeavesTheFileAlone) {
  StoreFixture fx;
  ASSERT_TRUE(fx.store.setAccount("admin", "pw", "", "1.2.3.4", true));
  const std::string before = fileText(fx.path);
  // With first set, a second account is refused as kAlreadyExists before anything is written, so
  // the bytes stay identical.
  auto st = fx.store.setAccount("other", "pw2", "", "1.2.3.4", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the account already exists: sign in");
  EXPECT_TRUE(st.error().Is(ErrorKind::kAlreadyExists));
  EXPECT_EQ(fileText(fx.path), before);
}

TEST(AuthStore, FileLayout) {
  StoreFixture fx;
  ASSERT_TRUE(fx.store.setAccount("admin", "pw", "", "host", false));
  // The 300-character browser string is stored cut to 200 (checked below).
  auto token = fx.store.newSession(std::string(300, 'B'), "10.0.0.9");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);
  const std::string text = fileText(fx.path);
  EXPECT_EQ(modeOf(fx.path), 0600u);
  EXPECT_EQ(modeOf(fx.path + ".lock"), 0600u);
  // Only sessionID(token) is stored, as the key under sessions, so the file holds no usable token.
  EXPECT_EQ(text.find(*token), std::string::npos) << "the token itself is never stored";
  EXPECT_TRUE(text.ends_with("}\n"));
  // The layout is fixed: two-space indentation, a trailing newline and keys in this order, which
  // ordered_json keeps when parsing.
  EXPECT_TRUE(text.starts_with("{\n  \"user\": \"admin\",\n  \"hash\": "));

  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"user", "hash", "sessions", "activity", "seenAddrs"}));
  const auto& sess = j["sessions"][sessionID(*token)];
  EXPECT_EQ(sess["browser"].get<std::string>().size(), 200u);
  EXPECT_EQ(sess["addr"], "10.0.0.9");
  // A new session starts with created equal to lastUsed.
  EXPECT_EQ(sess["created"], sess["lastUsed"]);
  // No temporary file is left behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(fx.tmp.str() + "/root")) {
    (void)e;
    entries++;
  }
  // Exactly two entries means the write left no temporary file behind.
  EXPECT_EQ(entries, 2);  // auth.json and auth.json.lock
  // The text decodes back to the same record.
  auto back = decodeAuthFile(text);
  ASSERT_TRUE(back) << back.error().message();
  // Decoding then re-encoding gives the same text, so encoding this record is deterministic.
  EXPECT_EQ(encodeAuthFile(*back), text);
}

TEST(AuthStore, DecodeRefusesWrongTypesAndIgnoresUnknownKeys) {
  EXPECT_TRUE(decodeAuthFile(R"({"user":"a","extra":[1,2]})"));
  EXPECT_TRUE(decodeAuthFile("null"));
  // Unknown keys are ignored and JSON null decodes as an empty record, while every bad input, from
  // empty text to a field of the wrong JSON type, is kInvalid.
  for (const char* bad : {"", "{", "[]", R"({"user":5})", R"({"sessions":[]})",
                          R"({"sessions":{"x":{"created":"yesterday"}}})",
                          R"({"activity":[{"time":1}]})", R"({"seenAddrs":"1.2.3.4"})"}) {
    SCOPED_TRACE(bad);
    auto f = decodeAuthFile(bad);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().Is(ErrorKind::kInvalid));
  }
}

TEST(AuthStore, SessionIdleLimitAndRefresh) {
  StoreFixture fx;
  ASSERT_TRUE(fx.store.setAccount("admin", "pw", "", "host", false));
  auto token = fx.store.newSession("b", "10.0.0.1");
  ASSERT_TRUE(token);
  const std::string id = sessionID(*token);

  // lastUsed is rewritten only when more than an hour has passed since it was stored: at 59
  // minutes the bytes are unchanged, at 61 they differ.
  fx.clock.Advance(59min);
  std::string before = fileText(fx.path);
  EXPECT_EQ(fx.store.session(*token), id);
  EXPECT_EQ(fileText(fx.path), before) << "used within the hour: not written";

  fx.clock.Advance(2min);  // 61 minutes after the last refresh
  EXPECT_EQ(fx.store.session(*token), id);
  EXPECT_NE(fileText(fx.path), before) << "more than an hour: lastUsed refreshed";

  // The idle limit is 30 days (720h) from the last stored lastUsed: exactly 720h is accepted, and
  // since that call refreshes lastUsed again, 720h plus one second after it is refused.
  fx.clock.Advance(720h);
  EXPECT_EQ(fx.store.session(*token), id) << "exactly 30 days idle still counts";
  fx.clock.Advance(720h + 1s);
  EXPECT_EQ(fx.store.session(*token), "");
  // session() does not remove an expired entry; the next newSession prunes it.
  EXPECT_TRUE(fx.store.read()->sessions.contains(id)) << "left in the file until the next sign-in";
  ASSERT_TRUE(fx.store.newSession("b", "10.0.0.1"));
  EXPECT_FALSE(fx.store.read()->sessions.contains(id));

  // An empty or unknown token gives "" rather than an error.
  EXPECT_EQ(fx.store.session(""), "");
  EXPECT_EQ(fx.store.session("nope"), "");
}

TEST(AuthStore, NewAddressEventsAndCaps) {
  StoreFixture fx;
  // newSession works with no account set, and the first address ever seen is recorded without an
  // event; later unseen addresses log "new-address".
  ASSERT_TRUE(fx.store.newSession("b", "10.0.0.1"));
  ASSERT_TRUE(fx.store.newSession("b", "10.0.0.1"));
  auto f = fx.store.read();
  EXPECT_TRUE(f->activity.empty()) << "the very first address has no event";
  ASSERT_TRUE(fx.store.newSession("b", "10.0.0.2"));
  f = fx.store.read();
  ASSERT_EQ(f->activity.size(), 1u);
  EXPECT_EQ(f->activity[0].kind, "new-address");
  EXPECT_EQ(f->activity[0].addr, "10.0.0.2");
  EXPECT_EQ(f->activity[0].text, "Signed in from an address not seen before");

  // change() edits the record in a callback; here it brings seenAddrs to 101 entries and adds 99
  // events to push both lists past their caps.
  ASSERT_TRUE(fx.store.change([](AuthFile& f) -> Status {
    for (int i = 3; i <= 101; i++) {
      f.seenAddrs.push_back("10.0.1." + std::to_string(i));
      f.addEvent(AuthEvent{{}, "failed", "", std::to_string(i)});
    }
    return Ok();
  }));
  ASSERT_TRUE(fx.store.newSession("b", "10.9.9.9"));  // the 102nd address
  f = fx.store.read();
  EXPECT_EQ(f->seenAddrs.size(), 100u);
  EXPECT_EQ(f->seenAddrs.back(), "10.9.9.9");
  EXPECT_EQ(f->seenAddrs.front(), "10.0.1.3");  // 10.0.0.1 and 10.0.0.2 dropped
  EXPECT_EQ(f->activity.size(), 50u);
  EXPECT_EQ(f->activity.back().kind, "new-address");
}

TEST(AuthStore, EndSessions) {
  StoreFixture fx;
  auto a = fx.store.newSession("a", "1.1.1.1");
  auto b = fx.store.newSession("b", "1.1.1.1");
  auto c = fx.store.newSession("c", "1.1.1.1");
  ASSERT_TRUE(a && b && c);
  // endSessions takes an id to keep and a list to end: a list ends only those ids, and an empty
  // list ends every session but the kept one.
  ASSERT_TRUE(fx.store.endSessions("", {sessionID(*a)}));
  EXPECT_EQ(fx.store.session(*a), "");
  EXPECT_NE(fx.store.session(*b), "");
  ASSERT_TRUE(fx.store.endSessions(sessionID(*c), {}));
  EXPECT_EQ(fx.store.session(*b), "");
  EXPECT_NE(fx.store.session(*c), "");
}

TEST(AuthStore, SetupCode) {
  StoreFixture fx;
  ASSERT_TRUE(MakeDirs(fx.tmp.str() + "/root"));
  // With no code file, any typed code is refused.
  EXPECT_FALSE(fx.store.checkSetupCode("anything"));
  auto code = fx.store.ensureSetupCode();
  ASSERT_TRUE(code) << code.error().message();
  // The code is three groups of four from a 32-character alphabet lacking I, O, 0 and 1, with
  // dashes at positions 4 and 9.
  ASSERT_EQ(code->size(), 14u);
  for (std::size_t i = 0; i < code->size(); i++) {
    if (i == 4 || i == 9) {
      EXPECT_EQ((*code)[i], '-');
    } else {
      EXPECT_NE(std::string_view("ABCDEFGHJKLMNPQRSTUVWXYZ23456789").find((*code)[i]),
                std::string_view::npos);
    }
  }
  EXPECT_EQ(fileText(fx.store.setupCodePath()), *code + "\n");
  EXPECT_EQ(modeOf(fx.store.setupCodePath()), 0600u);
  // A second call keeps the code already on disk instead of making a new one.
  EXPECT_EQ(*fx.store.ensureSetupCode(), *code) << "an existing code is kept";

  std::string lower = ToLower(*code);
  std::string blanks = *code, bare;
  for (char& ch : blanks)
    if (ch == '-') ch = ' ';
  for (char ch : *code)
    if (ch != '-') bare += ch;
  // Case, spaces or nothing in place of dashes, and surrounding whitespace all still match, but a
  // code one character short does not.
  for (const std::string& typed : {*code, lower, blanks, bare, "  " + *code + "\n"}) {
    EXPECT_TRUE(fx.store.checkSetupCode(typed)) << typed;
  }
  EXPECT_FALSE(fx.store.checkSetupCode(""));
  EXPECT_FALSE(fx.store.checkSetupCode(bare.substr(1)));

  // A code file holding only whitespace matches nothing, not even empty input.
  ASSERT_TRUE(WriteFileAtomic(fx.store.setupCodePath(), " \n", 0600));
  EXPECT_FALSE(fx.store.checkSetupCode(""));
  EXPECT_FALSE(fx.store.checkSetupCode(" "));
  ASSERT_TRUE(fx.store.removeSetupCode());
  EXPECT_FALSE(PathExists(fx.store.setupCodePath()));
}

// Two stores over one file stand for the daemon and the account tool.
TEST(AuthStore, ChangesOfAnotherProcessAreSeen) {
  StoreFixture fx;
  // tool is a second store over the same path with its own cache, standing for the account tool.
  AuthStore tool(fx.path, fx.clock, fastHasher());
  ASSERT_TRUE(fx.store.setAccount("admin", "pw", "", "host", false));
  auto token = fx.store.newSession("b", "1.1.1.1");
  ASSERT_TRUE(token);
  ASSERT_NE(fx.store.session(*token), "");

  struct stat before {};
  ::stat(fx.path.c_str(), &before);
  ASSERT_TRUE(tool.setAccount("admin", "pw2", "", "host", false));
  // The same modification time (two writes within one clock tick): the new
  // inode still tells the daemon's cache that the file changed.
  timespec times[2] = {before.st_atim, before.st_mtim};
  // After restoring atime and mtime, only the new inode shows the change, yet fx.store must drop
  // the session that tool's password change ended.
  ASSERT_EQ(::utimensat(AT_FDCWD, fx.path.c_str(), times, 0), 0);
  EXPECT_EQ(fx.store.session(*token), "");
  EXPECT_TRUE(fx.store.checkPassword("admin", "pw2"));
}

TEST(AuthStore, ConcurrentChangesFromTwoProcessesBothLand) {
  StoreFixture fx;
  AuthStore tool(fx.path, fx.clock, fastHasher());
  constexpr int kEach = 20;
  // Each thread logs 20 events through its own store; 40 in the end means the two
  // read-modify-write cycles were serialized, not one overwriting the other.
  auto run = [](AuthStore* s, std::string tag) {
    for (int i = 0; i < kEach; i++) {
      ASSERT_TRUE(s->note(AuthEvent{{}, "failed", tag, std::to_string(i)}));
    }
  };
  std::thread a(run, &fx.store, "daemon"), b(run, &tool, "tool");
  a.join();
  b.join();
  // A fresh store reads the file, so neither writer's cache is involved.
  auto f = AuthStore(fx.path, fx.clock, fastHasher()).read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->activity.size(), 2u * kEach);
}

TEST(AuthStore, UndecodableFileFailsReadsAndCanBeSetAside) {
  StoreFixture fx;
  ASSERT_TRUE(fx.store.setAccount("admin", "pw", "", "host", false));
  auto token = fx.store.newSession("b", "1.1.1.1");
  ASSERT_TRUE(token);
  // Corrupting the file under the store makes every read-based call refuse: no account, no
  // session, no password match, and note() fails without writing.
  ASSERT_TRUE(WriteFileAtomic(fx.path, "{ broken", 0600));

  auto f = fx.store.read();
  ASSERT_FALSE(f);
  // The error message starts with the file path, and the kind is kInvalid.
  EXPECT_TRUE(f.error().message().starts_with(fx.path + ": ")) << f.error().message();
  EXPECT_TRUE(f.error().Is(ErrorKind::kInvalid));
  EXPECT_FALSE(fx.store.hasAccount());
  EXPECT_EQ(fx.store.session(*token), "");
  EXPECT_FALSE(fx.store.checkPassword("admin", "pw"));
  EXPECT_FALSE(fx.store.note(AuthEvent{{}, "failed", "", "x"}));
  EXPECT_EQ(fileText(fx.path), "{ broken") << "a failed change writes nothing";

  // setAside renames the damaged file to a path starting with auth.json.damaged- and returns it,
  // so a new account can be written in its place; on a sound file it returns "" and moves nothing.
  auto aside = fx.store.setAside();
  ASSERT_TRUE(aside) << aside.error().message();
  EXPECT_TRUE(aside->starts_with(fx.path + ".damaged-"));
  EXPECT_EQ(fileText(*aside), "{ broken");
  EXPECT_FALSE(PathExists(fx.path));
  ASSERT_TRUE(fx.store.setAccount("admin", "fresh", "", "host", false));
  EXPECT_TRUE(fx.store.checkPassword("admin", "fresh"));
  // A sound file is never moved.
  auto again = fx.store.setAside();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "");
  EXPECT_TRUE(PathExists(fx.path));
}

TEST(AuthStore, FailedWriteLeavesTheFile) {
  StoreFixture fx;
  ASSERT_TRUE(fx.store.setAccount("admin", "pw", "", "host", false));
  auto token = fx.store.newSession("b", "1.1.1.1");
  ASSERT_TRUE(token);
  const std::string before = fileText(fx.path);
  // A file size limit makes the write fail, for root too.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // 16 bytes is less than the file holds, so any rewrite fails; the old limit is restored before
  // the assertions so a failing one cannot leave it set.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = fx.store.setAccount("admin", "pw2", "", "host", false);
  auto ended = fx.store.endSessions("", {sessionID(*token)});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(st);
  ASSERT_FALSE(ended);
  // Both failed changes leave the file, password and session as they were, and no temporary file
  // remains.
  EXPECT_EQ(fileText(fx.path), before);
  EXPECT_TRUE(fx.store.checkPassword("admin", "pw"));
  EXPECT_NE(fx.store.session(*token), "") << "the session stays after a failed removal";
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(fx.tmp.str() + "/root")) {
    (void)e;
    entries++;
  }
  EXPECT_EQ(entries, 2) << "no temporary file left";
}

TEST(AuthStore, NulBytesNeverMatchAShorterPassword) {
  auto h = fastHasher();
  // Hash refuses a password containing a NUL byte, and Matches never lets "ab\0cd" match the hash
  // of its prefix "ab".
  EXPECT_FALSE(h->Hash(std::string("ab\0cd", 5)));
  auto hash = h->Hash("ab");
  ASSERT_TRUE(hash);
  EXPECT_TRUE(h->Matches(*hash, "ab"));
  EXPECT_FALSE(h->Matches(*hash, std::string("ab\0cd", 5)));
  // A stored value that is not a bcrypt hash never matches, and a 73-byte password does not match
  // the hash of its 72-byte prefix, although bcrypt reads only 72 bytes.
  EXPECT_FALSE(h->Matches("plain text", "plain text"));
  auto long72 = h->Hash(std::string(72, 'x'));
  ASSERT_TRUE(long72);
  EXPECT_FALSE(h->Matches(*long72, std::string(73, 'x')));
}

// The one test at the real cost: two bcrypt runs.
TEST(AuthStore, RealCostHash) {
  // The default cost is 12, and the result is the standard 60-character bcrypt string.
  auto h = BcryptHasher();
  auto hash = h->Hash("correct horse");
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_TRUE(hash->starts_with("$2b$12$"));
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(h->Matches(*hash, "correct horse"));
}

}  // namespace
}  // namespace quorl::auth
