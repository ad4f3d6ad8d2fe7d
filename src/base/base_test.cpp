/*
 * Tests the base library: error wrapping and propagation through Result, cancellable and deadline
 * contexts, SleepFor against both cancellation and a fake clock, the in-memory pipe between writer
 * and reader threads, and atomic file writes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/pipe.h"

namespace quorl {
namespace {

TEST(ErrorTest, WrapKeepsKindAndCause) {
  Error inner("no such stack", ErrorKind::kNotFound);
  // Wrap prefixes the message and keeps the inner kind; the three-argument form sets its own kind
  // while Is still finds the cause's kind.
  Error outer = Error::Wrap("load state", inner);
  EXPECT_EQ(outer.message(), "load state: no such stack");
  EXPECT_TRUE(outer.Is(ErrorKind::kNotFound));
  EXPECT_EQ(outer.kind(), ErrorKind::kNotFound);
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "no such stack");
  Error own = Error::Wrap("save", ErrorKind::kConflict, inner);
  EXPECT_EQ(own.kind(), ErrorKind::kConflict);
  EXPECT_TRUE(own.Is(ErrorKind::kNotFound));
}

Result<int> Half(int x) {
  if (x % 2 != 0) return Failf(ErrorKind::kInvalid, "{} is odd", x);
  return x / 2;
}

Result<int> Quarter(int x) {
  QUORL_ASSIGN_OR_RETURN(int h, Half(x));
  return Half(h);
}

TEST(ErrorTest, Propagation) {
  EXPECT_EQ(*Quarter(8), 2);
  // Half(6) gives 3, then Half(3) fails with "3 is odd", returned without a prefix.
  auto r = Quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "3 is odd");
}

TEST(ContextTest, ChildEndsWithParent) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  int ran = 0;
  child->OnDone([&] { ++ran; });
  EXPECT_FALSE(child->Done());
  // Cancelling the parent ends the child and runs its callback exactly once, and a child made
  // after the cancel is done at once.
  parent->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(child->Err()->Is(ErrorKind::kCanceled));
  auto late = Context::WithCancel(parent);
  EXPECT_TRUE(late->Done());
}

TEST(ContextTest, DeadlineOnFakeClock) {
  FakeClock clock;
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(10), clock);
  clock.Advance(std::chrono::seconds(9));
  EXPECT_FALSE(ctx->Done());
  // The deadline is reached at exactly 10 seconds of fake time.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(ctx->Done());
  EXPECT_TRUE(ctx->Err()->Is(ErrorKind::kDeadlineExceeded));
}

TEST(ContextTest, Values) {
  static int key;
  auto ctx = Context::WithValue(Context::Background(), &key, std::string("v"));
  auto child = Context::WithCancel(ctx);
  // Value finds the key through the parent chain; the key is the address of a static.
  ASSERT_NE(child->Value(&key), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*child->Value(&key)), "v");
}

TEST(ClockTest, SleepEndsWithContext) {
  FakeClock clock;
  auto ctx = Context::WithCancel(Context::Background());
  // The cancel may land before or during SleepFor; either way SleepFor returns false.
  std::thread t([&] { ctx->Cancel(); });
  EXPECT_FALSE(SleepFor(clock, ctx.get(), std::chrono::hours(1)));
  t.join();
  std::thread adv([&] {
    // Waiting until the timer is registered makes Advance fire it; advancing first would leave the
    // sleep waiting forever.
    clock.WaitForTimers(1);
    clock.Advance(std::chrono::seconds(5));
  });
  EXPECT_TRUE(SleepFor(clock, nullptr, std::chrono::seconds(5)));
  adv.join();
}

TEST(PipeTest, WriteBlocksUntilRead) {
  auto [r, w] = MakePipe();
  // The reader's 4-byte buffer forces several reads per write, and a 0-byte read after Close marks
  // the end.
  std::thread writer([w = w] {
    EXPECT_TRUE(w->Write("hello world"));
    w->Close();
  });
  std::string got;
  char buf[4];
  for (;;) {
    auto n = r->Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  writer.join();
  EXPECT_EQ(got, "hello world");
}

TEST(PipeTest, CloseWithErrorAndClosedReader) {
  auto [r, w] = MakePipe();
  // The reader gets the error given to CloseWithError, and writing after the reader closed fails.
  w->CloseWithError(Error("boom"));
  char buf[8];
  auto n = r->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "boom");

  auto [r2, w2] = MakePipe();
  r2->Close();
  EXPECT_FALSE(w2->Write("x"));
}

TEST(PipeTest, DroppedWriterEndsStream) {
  auto [r, w] = MakePipe();
  // Destroying the writer ends the stream with a 0-byte read.
  w.reset();
  char buf[8];
  auto n = r->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(FileTest, AtomicWriteReplacesAndLeavesNoTemp) {
  auto dir = std::filesystem::temp_directory_path() / ("quorl-file-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "state.json").string();
  ASSERT_TRUE(WriteFileAtomic(path, "one", 0600));
  ASSERT_TRUE(WriteFileAtomic(path, "two", 0600));
  EXPECT_EQ(*ReadFile(path), "two");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Root ignores directory permissions, so the read-only folder check runs only for other users,
  // and the failed write must leave the old content.
  if (geteuid() != 0) {
    chmod(dir.c_str(), 0500);
    EXPECT_FALSE(WriteFileAtomic(path, "three"));
    chmod(dir.c_str(), 0700);
    EXPECT_EQ(*ReadFile(path), "two");
  }
  int entries = 0;
  // One entry means no temporary file remains.
  for (auto& e : std::filesystem::directory_iterator(dir)) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_TRUE(ReadFile((dir / "missing").string()).error().Is(ErrorKind::kNotFound));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorl
