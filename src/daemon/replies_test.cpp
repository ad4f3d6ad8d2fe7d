/*
 * Tests the shared reply helpers through a RecordingWriter that logs each header, write and flush
 * as an event. The cases cover error answers by kind, the chunked stream relay both to a live
 * client and to one that has gone, environment file generation with its refusals, secret
 * redaction, and the data-location refusal, using real folders and symbolic links under a
 * per-process temporary folder.
 */
#include "daemon/replies.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/pipe.h"
#include "daemon/test_writer.h"

namespace quorl::daemon {
namespace {

using testing::RecordingWriter;
namespace fs = std::filesystem;

// Each case checks the status, the body with replyErr's trailing newline, and both headers. The
// missing-file case shows that a wrapped ENOENT maps to 404 through ErrorKind::kNotFound.
TEST(ReplyErr, AnswersByErrorKind) {
  struct Case {
    const char* name;
    Error err;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"http error", httpError(409, "busy"), 409, "busy\n"},
      {"wrapped http error", Error::Wrap("lifecycle", httpError(400, "bad name")), 400,
       "bad name\n"},
      {"wrapped missing file", Error::Wrap("load stack", ErrnoError("open /x", ENOENT)), 404,
       "Stack not found\n"},
      {"other", Error("disk on fire"), 500, "disk on fire\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w;
    replyErr(w, c.err);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
  }
  // httpStatusOf looks through the wrapper to the httpError inside, while a plain error carries 0.
  EXPECT_EQ(httpStatusOf(Error::Wrap("x", httpError(502, "y"))), 502);
  EXPECT_EQ(httpStatusOf(Error("plain")), 0);
}

// Closing after the write gives the reader end-of-stream, which ends streamOutput's read loop.
void feed(std::shared_ptr<PipeWriter> w, std::string data) {
  ASSERT_TRUE(w->Write(data));
  w->Close();
}

TEST(StreamOutput, RelaysInChunksWithFlushes) {
  auto [r, w] = MakePipe();
  std::thread writer(feed, w, std::string(3000, 'x'));
  // The test drops its own writer reference, so only the thread's copy keeps the write end open
  // until feed closes it.
  w.reset();
  RecordingWriter rw;
  streamOutput(rw, r);
  writer.join();
  EXPECT_EQ(rw.status(), 200);
  EXPECT_EQ(rw.headers().Get("Content-Type"), "text/plain");
  EXPECT_EQ(rw.body.size(), 3000u);
  // The events must hold at least the header, the initial flush and one write.
  ASSERT_GE(rw.events.size(), 3u);
  EXPECT_EQ(rw.events[0], "header");
  EXPECT_EQ(rw.events[1], "flush");
  // Every write is at most 1024 bytes and followed by a flush.
  for (std::size_t i = 2; i < rw.events.size(); i += 2) {
    ASSERT_TRUE(rw.events[i].starts_with("write ")) << rw.events[i];
    EXPECT_LE(std::stoi(rw.events[i].substr(6)), 1024);
    ASSERT_LT(i + 1, rw.events.size());
    EXPECT_EQ(rw.events[i + 1], "flush");
  }
}

TEST(StreamOutput, ReadsToTheEndAfterTheClientLeft) {
  auto [r, w] = MakePipe();
  // The writer blocks until every byte is read: it only finishes when the
  // relay keeps reading although the client is gone.
  std::thread writer(feed, w, std::string(5000, 'y'));
  w.reset();
  RecordingWriter rw;
  // gone stands for a departed client. The empty body shows nothing reached it, while the join
  // returning shows all 5000 bytes were still read.
  rw.gone = true;
  streamOutput(rw, r);
  writer.join();
  EXPECT_EQ(rw.body, "");
}

TEST(BuildEnv, SortsAndSkipsEmpty) {
  // std::map orders the keys, so A, B and D come out sorted. C's empty value is skipped, and D's
  // spaces and "#" are written verbatim.
  auto env = buildEnv({{"B", "2"}, {"A", "1"}, {"C", ""}, {"D", "a b #c"}});
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, "A=1\nB=2\nD=a b #c\n");
}

// A value with a line break used to be written as is, so "x\nADMIN=1" added a
// variable of the caller's choosing to the stack's environment file.
TEST(BuildEnv, RefusesLineBreaksThatInjectVariables) {
  // The four inputs are a line feed in a value, a carriage return in a value, a line feed in a
  // name, and "=" in a name. Each must fail with status 400.
  for (auto values : std::vector<std::map<std::string, std::string>>{
           {{"A", "x\nADMIN=1"}}, {{"A", "x\rB=1"}}, {{"A\nB", "1"}}, {{"A=B", "1"}}}) {
    auto env = buildEnv(values);
    ASSERT_FALSE(env);
    EXPECT_EQ(httpStatusOf(env.error()), 400) << env.error().message();
  }
}

TEST(RedactSecrets, Table) {
  struct Case {
    std::string in, out;
  };
  // MONKEY and AUTHOR are redacted because the case-insensitive pattern matches the substrings
  // "key" and "auth". Redacted and rewritten lines are rebuilt from the trimmed key, which drops
  // leading spaces and "export ". A URL password is cut while the port stays.
  std::vector<Case> cases = {
      {"export DB_PASSWORD=hunter2", "DB_PASSWORD="},
      {"  API_KEY = abc", "API_KEY="},
      {"MONKEY=banana", "MONKEY="},
      {"AUTHOR=me", "AUTHOR="},
      {"# my password is here=1", "# my password is here=1"},
      {"PORT=8080", "PORT=8080"},
      {"   ", "   "},
      {"no equals sign", "no equals sign"},
      {"DB_URL=postgres://user:pw@db:5432/x", "DB_URL=postgres://user:@db:5432/x"},
      {"  DB_URL=mysql://u:p@h/x", "DB_URL=mysql://u:@h/x"},
      {"A=1\nSECRET_X=2\nB=3", "A=1\nSECRET_X=\nB=3"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactSecrets(c.in), c.out) << c.in;
  // The secret sets add exact names that the pattern would miss.
  EXPECT_EQ(redactSecrets("ADMIN_NAME=bob\nOTHER=1", {{"ADMIN_NAME"}}), "ADMIN_NAME=\nOTHER=1");
}

TEST(UnsafeDataLocation, RefusesSystemFoldersAndTheDataRoot) {
  // The process id in the folder name keeps concurrent runs apart, and remove_all first clears
  // anything left by an earlier run.
  fs::path tmp = fs::temp_directory_path() / ("unsafe-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp / "quorl" / "stacks");
  fs::create_directories(tmp / "sibling" / "apps");
  // The two links let the resolved-path test catch what the path text alone would pass.
  fs::create_symlink("/", tmp / "to-root");
  fs::create_symlink(tmp / "quorl", tmp / "to-data");
  std::string root = (tmp / "quorl").string();
  struct Case {
    std::string path, want;
  };
  // The cases cover a trailing slash and a doubled slash cleaned away, a parent of the root and
  // ".." leading back to it both refused, a sibling folder allowed, and links reported together
  // with their target.
  std::vector<Case> cases = {
      {"/var/db/", "/var/db is a system folder"},
      {"/usr//local", "/usr/local is a system folder"},
      {tmp.string(), tmp.string() + " holds quorl's own folder (" + root + ")"},
      {root, root + " holds quorl's own folder (" + root + ")"},
      {(tmp / "sibling" / "apps").string(), ""},
      {(tmp / "quorl" / "stacks" / "..").string(),
       root + " holds quorl's own folder (" + root + ")"},
      // A link to "/" used to pass because only its text was tested.
      {(tmp / "to-root").string(), (tmp / "to-root").string() + " (a link to /) is a system folder"},
      {(tmp / "to-data").string(),
       (tmp / "to-data").string() + " (a link to " + root + ") holds quorl's own folder (" + root +
           ")"},
  };
  for (const auto& c : cases) EXPECT_EQ(unsafeDataLocation(c.path, root), c.want) << c.path;
  // An existing link is followed, while for a missing path realpath fails and the cleaned text
  // comes back.
  EXPECT_EQ(resolved((tmp / "to-root").string()), "/");
  EXPECT_EQ(resolved("/no/such//thing/"), "/no/such/thing");
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace quorl::daemon
