/*
 * Tests how the server records the outcome of a stack operation from its output stream.
 * recordOutcome passes the text through unchanged, stores a last failure taken from an [error]
 * line or clears it after a clean run, and copies the text to the action output buffer.
 * clearPendingAfter drops pending service marks the run dealt with and keeps marks made after a
 * given sequence number. Each test starts from a saved two-service stack whose desired state is
 * running, with log lines captured.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "base/log.h"
#include "daemon/server.h"
#include "daemon/test_support.h"
#include "ops/output_buffers.h"

namespace quorl::daemon {
namespace {

using testing::TestServer;

// Hands out a fixed text at most five bytes per read and refuses reads once closed. closed_ is
// public so a test can see that closing the wrapper reached this stream.
class StringStream : public ops::ReadCloser {
 public:
  explicit StringStream(std::string s) : r_(std::move(s)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (closed_) return Fail("closed");
    // Small reads, so watchers see the text split across writes.
    return r_.Read(buf.subspan(0, std::min<std::size_t>(buf.size(), 5)));
  }
  void Close() override { closed_ = true; }
  bool closed_ = false;

 private:
  StringReader r_;
};

// Reads the stream to its end. A read error gives a marker text that no expected output equals.
std::string readAll(const ops::OpStream& s) { return ReadAll(*s).value_or("<read error>"); }

class Outcomes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Collects log lines so the failure message can be checked. TearDown clears the sink again.
    SetLogSink([this](std::string_view l) { logs.emplace_back(l); });
    stack::Stack st;
    st.name = name;
    st.compose = "services:\n  web:\n    image: nginx\n  db:\n    image: postgres\n";
    ASSERT_TRUE(ts.manager->Save(st));
    stack::State state;
    state.desired_state = "running";
    ASSERT_TRUE(ts.manager->SaveState(name, state));
  }
  void TearDown() override { SetLogSink({}); }
  stack::State state() { return ts.manager->LoadState(name).value().value(); }

  TestServer ts;
  // The pid keeps the name apart between test processes, because the action output buffers belong
  // to the process.
  std::string name = "web-" + std::to_string(::getpid());
  std::vector<std::string> logs;
};

TEST_F(Outcomes, FailureRecordedThenClearedAndCopiedToTheBuffer) {
  auto s = ts.server->recordOutcome(
      name, "up", std::make_shared<StringStream>("$ podman up\n[error] port 80 is taken\n"));
  EXPECT_EQ(readAll(s), "$ podman up\n[error] port 80 is taken\n");
  auto failure = state().last_failure;
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->action, "up");
  // The stored message is the line's text after the [error] marker, without the newline.
  EXPECT_EQ(failure->message, "port 80 is taken");
  ASSERT_FALSE(logs.empty());
  EXPECT_NE(logs.back().find("up " + name + " failed: port 80 is taken"), std::string::npos);
  auto view = ops::actionOutput().get(name);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->done);
  EXPECT_EQ(view->text, "$ podman up\n[error] port 80 is taken\n");

  // A later clean run, even of another action, clears the stored failure.
  readAll(ts.server->recordOutcome(name, "restart", std::make_shared<StringStream>("ok\n")));
  EXPECT_FALSE(state().last_failure);
}

TEST_F(Outcomes, SuccessWithoutFailureWritesNoState) {
  std::string path = ts.root + "/stacks/" + name + "/state.json";
  auto before = ReadFile(path).value();
  ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
  struct stat st1{};
  ::stat(path.c_str(), &st1);
  readAll(ts.server->recordOutcome(name, "up", std::make_shared<StringStream>("fine\n")));
  struct stat st2{};
  ::stat(path.c_str(), &st2);
  // The file's times were touched just before, and the inode must stay the same, so no new state
  // file was renamed into place.
  EXPECT_EQ(st1.st_ino, st2.st_ino);  // not replaced by a rename
  EXPECT_EQ(ReadFile(path).value(), before);
}

TEST_F(Outcomes, ClosedBeforeTheEndRecordsNothing) {
  auto inner = std::make_shared<StringStream>("[error] x\n");
  auto s = ts.server->recordOutcome(name, "up", inner);
  // Closing before anything is read closes the inner stream. No failure is recorded, since the
  // [error] line was never seen.
  s->Close();
  EXPECT_TRUE(inner->closed_);
  EXPECT_FALSE(state().last_failure);
}

TEST_F(Outcomes, PendingClearedByTheCheckLineKeepsLaterSaves) {
  ts.server->recordPending(name, {"web", "db"});
  // Pending services are stored sorted: "db" before "web".
  EXPECT_EQ(state().pending_services, (std::vector<std::string>{"db", "web"}));
  // seq is taken here, so the later mark on db has a higher sequence and survives
  // clearPendingAfter.
  std::uint64_t seq = ts.server->pending().now();
  // A save during the apply marks db again, after seq.
  ts.server->recordPending(name, {"db"});
  auto s = ts.server->clearPendingAfter(
      name, std::nullopt, seq,
      std::make_shared<StringStream>("$ up\n[quorl] checking web\n[error] web crashed\n"));
  auto wrapped = ts.server->recordOutcome(name, "update", s);
  readAll(wrapped);
  EXPECT_EQ(state().pending_services, std::vector<std::string>{"db"});
  ASSERT_TRUE(state().last_failure);
  EXPECT_EQ(state().last_failure->message, "web crashed");

  stack::Stack st = ts.manager->Get(name).value();
  EXPECT_EQ(ts.server->pendingFor(st), std::vector<std::string>{"db"});
}

TEST_F(Outcomes, PendingListedServicesOnly) {
  ts.server->recordPending(name, {"web", "db", "gone"});
  std::uint64_t seq = ts.server->pending().now();
  stack::Stack st = ts.manager->Get(name).value();
  // gone is not a service of the stack, so pendingFor leaves it out while the state still holds
  // it.
  EXPECT_EQ(ts.server->pendingFor(st), (std::vector<std::string>{"db", "web"}));

  // An empty list clears nothing; a failed apply without a check line neither.
  readAll(ts.server->clearPendingAfter(name, std::vector<std::string>{}, seq,
                                       std::make_shared<StringStream>("ok\n")));
  EXPECT_EQ(state().pending_services.size(), 3u);
  readAll(ts.server->clearPendingAfter(name, std::vector<std::string>{"web"}, seq,
                                       std::make_shared<StringStream>("[error] no\n")));
  EXPECT_EQ(state().pending_services.size(), 3u);
  readAll(ts.server->clearPendingAfter(name, std::vector<std::string>{"web"}, seq,
                                       std::make_shared<StringStream>("done\n")));
  // A clean run with web listed removes only web, and gone stays in the state.
  EXPECT_EQ(state().pending_services, (std::vector<std::string>{"db", "gone"}));
}

}  // namespace
}  // namespace quorl::daemon
