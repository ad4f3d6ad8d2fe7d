/*
 * Tests the capped output buffer, the per-stack store with its start, current, finish and get
 * calls, and the two line watches that outcome recording relies on. The table tests run each case
 * under SCOPED_TRACE, so a failure names its case. ErrorWatch is checked for a failure line that
 * begins with the marker, even when the marker is split across writes. LineWatch is checked to
 * fire once, and to be disarmed by a failure line that comes first.
 */
#include "ops/output_buffers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ops/watches.h"

namespace quorl::ops {
namespace {

TEST(OutputBuf, CapAndCut) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string want;  // expected text, or "<size N>" checks below
    std::size_t wantSize;
  };
  // Only 44 bytes short of the cap, so the next 100-byte write forces a cut that falls inside this
  // line.
  std::string nearly = std::string(262099, 'a') + "\n";  // 262,100 bytes
  // For "newline only after the cut point": the first write is exactly 262,144 bytes, so nothing
  // is cut. "\nzz" makes 262,147 bytes with cut 3. The newline at index 1 lies before the cut, so
  // the text restarts after the newline at index 262,144, leaving "zz".
  std::vector<Case> cases = {
      {"small", {"hello\n", "world"}, "hello\nworld", 11},
      {"exactly the cap", {std::string(kOutputCap, 'x')}, std::string(kOutputCap, 'x'), kOutputCap},
      {"one write without newline past the cap", {std::string(300000, 'x')}, "", 0},
      // The cut point (100 bytes in) lies in the long first line: everything up
      // to its newline goes, the 100 new bytes stay.
      {"cut inside a line",
       {nearly, "b" + std::string(98, 'c') + "\n"},
       "b" + std::string(98, 'c') + "\n",
       100},
      {"newline only after the cut point", {"x\n" + std::string(262142, 'y'), "\nzz"}, "zz", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputBuf b("up", Clock::SysTime{});
    for (const auto& w : c.writes) b.Write(w);
    auto v = b.view();
    EXPECT_EQ(v.text.size(), c.wantSize);
    EXPECT_EQ(v.text, c.want);
  }
}

TEST(ActionOutput, StartCurrentFinishGet) {
  ActionOutput out;
  // A store that has never seen the stack answers with the fixed reply for no buffer.
  EXPECT_EQ(outputReply(out.get("web")), R"({"action":"","done":true,"text":""})");
  auto first = out.start("web", "up");
  first->Write("one\n");
  // current returns the running buffer even when asked for a different action, so the buffer keeps
  // the name "up".
  EXPECT_EQ(out.current("web", "update"), first);
  auto second = out.start("web", "restart");
  first->Write("late\n");  // the old writer writes unseen
  second->Write("two\n");
  // get shows only the newest buffer: "late" went into the replaced one.
  auto v = out.get("web");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->action, "restart");
  EXPECT_EQ(v->text, "two\n");
  EXPECT_FALSE(v->done);
  out.finish("web");
  // After finish, current no longer returns the finished buffer; it starts a new one for "down",
  // which is not yet done.
  EXPECT_NE(out.current("web", "down"), second);
  auto j = nlohmann::json::parse(outputReply(out.get("web")));
  EXPECT_EQ(j["action"], "down");
  EXPECT_EQ(j["done"], false);
  EXPECT_TRUE(j.contains("started"));
  // Finishing a stack that has no buffer must do nothing.
  out.finish("nosuch");
}

TEST(ErrorWatch, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    bool seen;
    std::string message;
  };
  std::string long600 = "[error] " + std::string(600, 'z');
  std::vector<Case> cases = {
      {"none", {"$ podman up\n", "[quorl] ok\n"}, false, ""},
      {"whole line", {"x\n[error] it broke \nmore\n"}, true, "it broke"},
      {"marker split", {"ok\n[err", "or] disk full", "\n"}, true, "disk full"},
      {"marker split at every byte", {"[", "e", "r", "r", "o", "r", "]", " x", "\n"}, true, "x"},
      {"incomplete line so far", {"[error] half"}, true, "half"},
      {"600 bytes without newline", {long600}, true, std::string(504, 'z')},
      {"blank marker line then the next line",
       {"[error]   \n", "the reason\n"},
       true,
       "the reason"},
      {"first failure wins", {"[error] one\n[error] two\n"}, true, "one"},
      // Only a line that begins with the marker is a failure (the web
      // interface counts the same way); a tool echoing it mid-line is not.
      {"marker in the middle of a line", {"copying [error] log\n"}, false, ""},
      {"marker after leading blanks", {"  [error] x\n"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorWatch w;
    for (const auto& s : c.writes) w.Write(s);
    EXPECT_EQ(w.seen(), c.seen);
    EXPECT_EQ(w.Message(), c.message);
  }
}

TEST(LineWatch, FiresOnceAndIsDisarmedByAFailure) {
  int fired = 0;
  LineWatch w("[quorl] checking ", [&] { ++fired; });
  w.Write("$ podman up\n[quorl] check");
  EXPECT_EQ(fired, 0);
  // The callback fires once, when the completed line begins with the prefix; the second checking
  // line does not fire it again.
  w.Write("ing web\n[quorl] checking again\n");
  EXPECT_EQ(fired, 1);

  int never = 0;
  LineWatch d("[quorl] checking ", [&] { ++never; });
  // The failure line ends the watch before the checking line arrives, so the callback never runs
  // and done reports true.
  d.Write("[error] failed\n[quorl] checking web\n");
  EXPECT_EQ(never, 0);
  EXPECT_TRUE(d.done());
}

}  // namespace
}  // namespace quorl::ops
