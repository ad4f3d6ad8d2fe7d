/*
 * Tests stack::Manager against a fresh temporary folder for each test, covering listing, reading,
 * saving, replacing, updating and deleting stacks, as well as the shared .env line rule. The tests
 * arrange the disk by hand with WriteText and MakeDirs, call the manager, then read the files back
 * or compare error kinds and messages. Several tests pin down what must stay unchanged on refusal
 * or failure: no file outside the stacks folder is touched, existing documents keep their content,
 * and no temporary file is left behind. Two tests change process-wide state (the file size limit,
 * and the user in a child process) and restore it before asserting.
 */
#include "stack/manager.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "stack/test_support.h"

namespace quorl::stack {
namespace {

using testing::Entries;
using testing::IdOf;
using testing::ModeOf;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Each TEST_F gets its own fixture, so the stacks folder starts absent and every test builds only
// the files it needs.
class ManagerTest : public ::testing::Test {
 protected:
  std::string stacks() const { return root_ / "stacks"; }
  std::string dir(const std::string& name) const { return stacks() + "/" + name; }
  // Builds a stack with only the given documents set. The director and Makejail texts stay empty,
  // so Save writes neither of them unless a test fills them in.
  Stack Make(const std::string& name, std::string compose = "services: {}\n",
             std::string env = "") {
    Stack s;
    s.name = name;
    s.compose = std::move(compose);
    s.env = std::move(env);
    return s;
  }

  TempDir root_;
  FakeClock clock_;
  // Declared after root_ and clock_ because members are built in declaration order, and the
  // manager needs both to exist first.
  Manager m_{root_ / "stacks", clock_};
};

// The web page reads and writes .env with the same rule; both test this table.
TEST(EnvRule, SharedLines) {
  // The fixture location comes from the environment when it is set, otherwise from the
  // compile-time default, so the test can run from any working directory.
  const char* src = std::getenv("QUORL_SOURCE_DIR");
  std::filesystem::path root = src ? src : QUORL_SOURCE_DIR_DEFAULT;
  nlohmann::json cases = nlohmann::json::parse(ReadText(root / "tests/fixtures/env-lines.json"));
  // Guards against an empty or truncated table: with zero cases the loop below would pass without
  // checking anything.
  ASSERT_GT(cases.size(), 10u);
  for (const auto& c : cases) {
    using Env = std::map<std::string, std::string>;
    // Each case's "want" object converts to a map, and the failing text is printed beside the
    // mismatch.
    EXPECT_EQ(ParseEnv(c["text"].get<std::string>()), c["want"].get<Env>())
        << c["text"].get<std::string>();
  }
}

TEST(EnvRule, Table) {
  // Worked trace: " A = b " trims to A=b; "#x=1" is a comment; "=v" has an empty key and is
  // dropped; "noequals" is dropped; "B==c" splits at the first "=", which gives B with the value
  // "=c".
  EXPECT_EQ(ParseEnv(" A = b \n#x=1\n=v\nnoequals\nB==c\n"),
            (std::map<std::string, std::string>{{"A", "b"}, {"B", "=c"}}));
  // A repeated key keeps its last value.
  EXPECT_EQ(ParseEnv("A=1\nA=2"), (std::map<std::string, std::string>{{"A", "2"}}));
  // The "\r" before "\n" is dropped, "export " stays part of the key, the quotes around q are
  // removed, "Y=" gives an empty value, and an indented "#" line is still a comment.
  EXPECT_EQ(ParseEnv("export X=\"q\"\r\n\tY=\n  # c=d"),
            (std::map<std::string, std::string>{{"Y", ""}, {"export X", "q"}}));
  EXPECT_TRUE(ParseEnv("").empty());
  Stack s;
  s.env = "K=v";
  // EnvMap applies the same parse to the stack's env text.
  EXPECT_EQ(s.EnvMap().at("K"), "v");
}

// A folder whose name no operation could address (a leading "-" would even
// reach podman as an option) is not listed, and the reason is logged once.
TEST_F(ManagerTest, FoldersWithInvalidNamesAreSkippedAndLoggedOnce) {
  WriteText(dir("-dash") + "/compose.yaml", "x");
  WriteText(dir("bad.name") + "/compose.yaml", "x");
  WriteText(dir("ok") + "/compose.yaml", "x");
  // A plain file with an invalid name is expected to add no log line: only the two folders produce
  // one.
  WriteText(dir("-file"), "a plain file is not worth a line");
  std::vector<std::string> lines;
  // The sink collects every log line so the test can count them.
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  // List runs twice, and only two lines are expected in total, so each bad folder is reported once
  // rather than once per call.
  for (int i = 0; i < 2; ++i) {
    auto list = m_.List();
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].name, "ok");
  }
  // Resets the sink so later logging does not write into the local vector after it is gone.
  SetLogSink(nullptr);
  // Sorted because directory order is not fixed. "-" sorts before "b", so the "-dash" line comes
  // first.
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find(dir("-dash") + ": a stack name must not begin with \"-\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(dir("bad.name") + ": a stack name has only letters"), std::string::npos)
      << lines[1];
  // Get refuses the invalid name even though a folder with that name exists.
  EXPECT_FALSE(m_.Get("-dash"));
}

TEST_F(ManagerTest, ListFindsStacksInNameOrder) {
  WriteText(dir("zeta") + "/compose.yaml", "x");
  // A folder holding only appjail-director.yml still counts as a stack.
  WriteText(dir("jail") + "/appjail-director.yml", "services: {}\n");
  WriteText(dir("alpha") + "/compose.yaml", "x");
  WriteText(dir("alpha") + "/icon.png", "png");
  WriteText(dir("alpha") + "/icon.svg", "svg");
  WriteText(dir("alpha") + "/state.json", R"({"display_name": "Alpha One", "engine": "podman"})");
  WriteText(dir("broken") + "/compose.yaml", "x");
  // An unreadable state.json does not drop the stack from the list: its state is empty and its
  // display name falls back to the folder name.
  WriteText(dir("broken") + "/state.json", "{not json");
  // The plain file, the folder with no document and the invalid name are all left out of the list.
  WriteText(dir("notes.txt"), "plain file");
  ASSERT_TRUE(MakeDirs(dir("empty")));
  WriteText(dir("bad.name") + "/compose.yaml", "x");

  auto list = m_.List();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  std::vector<std::string> names;
  for (const Stack& s : *list) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "broken", "jail", "zeta"}));

  const Stack& alpha = (*list)[0];
  EXPECT_EQ(alpha.display_name, "Alpha One");
  EXPECT_EQ(alpha.icon, "icon.png");
  EXPECT_EQ(alpha.dir, dir("alpha"));
  EXPECT_EQ(alpha.EngineName(), "podman");
  // List leaves the documents unread; only Get fills in compose.
  EXPECT_TRUE(alpha.compose.empty());
  EXPECT_FALSE((*list)[1].state.has_value());
  EXPECT_EQ((*list)[1].display_name, "broken");
}

TEST_F(ManagerTest, ListOfMissingDirectoryIsEmpty) {
  auto list = m_.List();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  // Once the stacks path is a plain file, List fails instead of returning an empty list.
  WriteText(stacks(), "a file, not a directory");
  EXPECT_FALSE(m_.List().has_value());
}

TEST_F(ManagerTest, GetReadsEveryFile) {
  WriteText(dir("web") + "/compose.yaml", "services:\n  web: {}\n");
  WriteText(dir("web") + "/.env", "A=1\n");
  WriteText(dir("web") + "/Makejail", "INCLUDE x\n");
  WriteText(dir("web") + "/icon.png", "png");
  WriteText(dir("web") + "/state.json", R"({"desired_state": "stopped"})");
  auto s = m_.Get("web");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->compose, "services:\n  web: {}\n");
  EXPECT_EQ(s->env, "A=1\n");
  EXPECT_EQ(s->makejail, "INCLUDE x\n");
  EXPECT_EQ(s->director, "");
  EXPECT_EQ(s->icon, "icon.png");
  // With no display_name in state.json, the folder name is used, and desired_state "stopped" makes
  // LeftStopped true.
  EXPECT_EQ(s->display_name, "web");
  EXPECT_TRUE(s->LeftStopped());
}

TEST_F(ManagerTest, GetOfDirectorOnlyStackHasEmptyCompose) {
  WriteText(dir("jail") + "/appjail-director.yml", "services: {}\n");
  auto s = m_.Get("jail");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->compose, "");
  EXPECT_EQ(s->director, "services: {}\n");
}

TEST_F(ManagerTest, GetOfMissingStackIsNotFound) {
  ASSERT_TRUE(MakeDirs(dir("empty")));
  // An existing folder without compose.yaml is reported exactly like a missing one, as kNotFound
  // with the same message prefix.
  for (const char* name : {"empty", "nothing"}) {
    auto s = m_.Get(name);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().message().starts_with(
        std::string("failed to read compose.yaml for stack ") + name + ": "))
        << s.error().message();
    EXPECT_TRUE(s.error().Is(ErrorKind::kNotFound));
  }
}

TEST_F(ManagerTest, InvalidNamesAreRefusedEverywhere) {
  // A real stack outside the stacks folder, so a name like "../x" would reach it if it were not
  // checked.
  WriteText(root_ / "x/compose.yaml", "outside");
  WriteText(root_ / "x/state.json", "{}");
  for (std::string name : {"../x", "a b", "", "x/..", "web\n"}) {
    auto expect_invalid = [&](const Error& e, const char* op) {
      EXPECT_TRUE(IsInvalidName(e)) << op << " " << name << ": " << e.message();
    };
    Stack s = Make(name);
    State st;
    expect_invalid(m_.Get(name).error(), "Get");
    expect_invalid(m_.Save(s).error(), "Save");
    expect_invalid(m_.Replace(s).error(), "Replace");
    expect_invalid(m_.Update(name, [](Stack&) { return Ok(); }).error(), "Update");
    expect_invalid(m_.Delete(name).error(), "Delete");
    expect_invalid(m_.LoadState(name).error(), "LoadState");
    expect_invalid(m_.SaveState(name, st).error(), "SaveState");
    expect_invalid(m_.UpdateState(name, [](auto s) { return s; }).error(), "UpdateState");
  }
  // Every refusal happened before any filesystem change: the outside file is intact and the stacks
  // folder was never created.
  EXPECT_EQ(ReadText(root_ / "x/compose.yaml"), "outside");
  EXPECT_FALSE(PathExists(stacks()));
}

TEST_F(ManagerTest, SaveWritesFilesWithTheirModes) {
  Stack s = Make("web", "services: {}\n", "SECRET=1\n");
  // The director text lacks a final newline and the Makejail text has extra blank lines; both are
  // read back ending in exactly one "\n". Compose is written as given.
  s.director = "services: {}";
  s.makejail = "INCLUDE x\n\n\n";
  ASSERT_TRUE(m_.Save(s));
  // Save also records the stack's folder in s.dir.
  EXPECT_EQ(s.dir, dir("web"));
  EXPECT_EQ(ReadText(dir("web") + "/compose.yaml"), "services: {}\n");
  EXPECT_EQ(ReadText(dir("web") + "/.env"), "SECRET=1\n");
  EXPECT_EQ(ReadText(dir("web") + "/appjail-director.yml"), "services: {}\n");
  EXPECT_EQ(ReadText(dir("web") + "/Makejail"), "INCLUDE x\n");
  EXPECT_EQ(ModeOf(dir("web")), 0755u);
  EXPECT_EQ(ModeOf(dir("web") + "/compose.yaml"), 0644u);
  // .env gets 0600 because it may hold secrets such as SECRET=1, while the other documents get
  // 0644.
  EXPECT_EQ(ModeOf(dir("web") + "/.env"), 0600u);
  EXPECT_EQ(ModeOf(dir("web") + "/appjail-director.yml"), 0644u);
  // Save writes the documents only, so no state.json appears.
  EXPECT_EQ(Entries(dir("web")),
            (std::vector<std::string>{".env", "Makejail", "appjail-director.yml", "compose.yaml"}));
}

TEST_F(ManagerTest, SaveOfDirectorOnlyStackWritesNoCompose) {
  // An empty compose text means no compose.yaml is written at all.
  Stack s = Make("jail", "");
  s.director = "services: {}\n\n\n";
  ASSERT_TRUE(m_.Save(s));
  EXPECT_FALSE(PathExists(dir("jail") + "/compose.yaml"));
  EXPECT_EQ(ReadText(dir("jail") + "/appjail-director.yml"), "services: {}\n");
}

TEST_F(ManagerTest, SaveNeverOverwritesAnExistingDirectory) {
  WriteText(dir("web") + "/compose.yaml", "theirs");
  Stack s = Make("web", "mine");
  auto st = m_.Save(s);
  ASSERT_FALSE(st);
  // The refusal is both a stack-exists error and a kConflict, and the existing file keeps its
  // content.
  EXPECT_TRUE(IsStackExists(st.error())) << st.error().message();
  EXPECT_TRUE(st.error().Is(ErrorKind::kConflict));
  EXPECT_EQ(ReadText(dir("web") + "/compose.yaml"), "theirs");
}

TEST_F(ManagerTest, NamesDifferingOnlyInCaseCannotBothExist) {
  Stack lower = Make("web");
  ASSERT_TRUE(m_.Save(lower));
  Stack upper = Make("Web", "other");
  auto st = m_.Save(upper);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsStackExists(st.error()));
  // The message names the spelling already on disk, and no "Web" folder is created.
  EXPECT_EQ(st.error().message(), "a stack named web already exists");
  EXPECT_FALSE(PathExists(dir("Web")));
}

TEST_F(ManagerTest, ReplaceRewritesAndRemovesEnv) {
  Stack s = Make("web", "v1", "A=1\n");
  s.director = "d1\n";
  s.makejail = "m1\n";
  ASSERT_TRUE(m_.Save(s));
  auto makejail_id = IdOf(dir("web") + "/Makejail");

  // An empty env on Replace removes .env.
  Stack edit = Make("web", "v2", "");
  ASSERT_TRUE(m_.Replace(edit));
  EXPECT_EQ(ReadText(dir("web") + "/compose.yaml"), "v2");
  EXPECT_FALSE(PathExists(dir("web") + "/.env"));
  // Empty director and Makejail texts never remove the files.
  EXPECT_EQ(ReadText(dir("web") + "/appjail-director.yml"), "d1\n");
  EXPECT_EQ(ReadText(dir("web") + "/Makejail"), "m1\n");

  // "m1" normalizes to "m1\n", which equals the stored text, so the Makejail file is not rewritten
  // and keeps its file id.
  Stack same = Make("web", "v3");
  same.makejail = "m1";
  ASSERT_TRUE(m_.Replace(same));
  EXPECT_EQ(IdOf(dir("web") + "/Makejail"), makejail_id);
}

TEST_F(ManagerTest, ReplaceRefusals) {
  Stack missing = Make("gone");
  auto st = m_.Replace(missing);
  ASSERT_FALSE(st);
  // Replace of a missing stack fails without creating its folder.
  EXPECT_TRUE(st.error().Is(ErrorKind::kNotFound));
  EXPECT_FALSE(PathExists(dir("gone")));

  Stack s = Make("web", "v1");
  ASSERT_TRUE(m_.Save(s));
  Stack edit = Make("web", "v2");
  // The check receives the stack as it is on disk, and its error is returned unchanged.
  st = m_.Replace(edit, [](const Stack& cur) -> Status {
    EXPECT_EQ(cur.compose, "v1");
    return Fail("web's compose changed on the server", ErrorKind::kConflict);
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "web's compose changed on the server");

  // The desired state "deleting" blocks Replace even when the check passes, and compose keeps
  // "v1".
  ASSERT_TRUE(m_.SetDesiredState("web", "deleting"));
  st = m_.Replace(edit, [](const Stack&) { return Ok(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsStackDeleting(st.error()));
  EXPECT_EQ(ReadText(dir("web") + "/compose.yaml"), "v1");

  // Another desired state lifts that block.
  ASSERT_TRUE(m_.SetDesiredState("web", "stopped"));
  EXPECT_TRUE(m_.Replace(edit, [](const Stack&) { return Ok(); }));
  EXPECT_EQ(ReadText(dir("web") + "/compose.yaml"), "v2");
}

TEST_F(ManagerTest, UpdateWritesOnlyWhenADocumentChanged) {
  Stack s = Make("web", "v1", "A=1\n");
  ASSERT_TRUE(m_.Save(s));
  auto id = IdOf(dir("web") + "/compose.yaml");

  // Changing only display_name and the in-memory state writes no document: compose keeps its file
  // id and no state.json is created.
  auto r = m_.Update("web", [](Stack& st) {
    st.display_name = "Other";
    st.state.emplace().engine = "appjail";
    return Ok();
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(IdOf(dir("web") + "/compose.yaml"), id);
  EXPECT_FALSE(PathExists(dir("web") + "/state.json"));

  // When the callback fails, its edits are discarded and its error is returned as it is.
  auto failed = m_.Update("web", [](Stack& st) -> Status {
    st.compose = "never";
    return Fail("edit refused", ErrorKind::kInvalid);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "edit refused");
  EXPECT_EQ(ReadText(dir("web") + "/compose.yaml"), "v1");

  r = m_.Update("web", [](Stack& st) {
    st.compose = "v2";
    return Ok();
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->compose, "v2");
  EXPECT_EQ(ReadText(dir("web") + "/compose.yaml"), "v2");
  // Only the changed document is rewritten; .env keeps its text.
  EXPECT_EQ(ReadText(dir("web") + "/.env"), "A=1\n");

  EXPECT_TRUE(m_.Update("gone", [](Stack&) { return Ok(); }).error().Is(ErrorKind::kNotFound));
}

TEST_F(ManagerTest, DeleteRemovesTheDirectory) {
  Stack s = Make("web", "v1", "A=1\n");
  ASSERT_TRUE(m_.Save(s));
  // The desired state is set to "deleting" before Delete, matching how Replace treats that state.
  ASSERT_TRUE(m_.SetDesiredState("web", "deleting"));
  ASSERT_TRUE(m_.Delete("web"));
  EXPECT_FALSE(PathExists(dir("web")));
  // A second Delete reports kNotFound.
  auto st = m_.Delete("web");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kNotFound));
  // The name is free again.
  EXPECT_EQ(m_.NextName("web", ""), "web");
}

TEST_F(ManagerTest, IconFileIgnoresOtherFilesAndTemporaries) {
  ASSERT_TRUE(MakeDirs(dir("x")));
  EXPECT_EQ(IconFile(dir("x")), "");
  // A file without an extension, a differently named file and a half-written temporary are all
  // ignored.
  WriteText(dir("x") + "/icon", "no extension");
  WriteText(dir("x") + "/icons.png", "");
  WriteText(dir("x") + "/icon.png.tmp-Ab12Cd", "half written");
  EXPECT_EQ(IconFile(dir("x")), "");
  WriteText(dir("x") + "/icon.svg", "");
  EXPECT_EQ(IconFile(dir("x")), "icon.svg");
  // A missing folder also gives "".
  EXPECT_EQ(IconFile(dir("missing")), "");
}

// A write that fails part-way (the file size limit is hit while the temporary
// file is written) keeps the old file and leaves no temporary file behind.
TEST_F(ManagerTest, FailedWriteKeepsOldFileAndLeavesNoTemporary) {
  Stack s = Make("web", "old compose\n");
  ASSERT_TRUE(m_.Save(s));
  auto before = Entries(dir("web"));

  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // SIGXFSZ is ignored so that going past the limit makes the write fail with an error instead of
  // ending the process. The 64-byte limit is far below the 4096-byte compose text.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Stack big = Make("web", std::string(4096, 'x'));
  auto st = m_.Replace(big);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to write compose.yaml: "))
      << st.error().message();
  EXPECT_EQ(ReadText(dir("web") + "/compose.yaml"), "old compose\n");
  // Same entries as before the write, so no temporary file is left.
  EXPECT_EQ(Entries(dir("web")), before);
}

// The same with a folder that cannot be written: the state record and the
// documents stay as they were. Runs in a child process that gives up root, so
// that permissions apply.
TEST_F(ManagerTest, ReadOnlyFolderKeepsOldFiles) {
  Stack s = Make("web", "old\n");
  ASSERT_TRUE(m_.Save(s));
  State st;
  st.engine = "podman";
  ASSERT_TRUE(m_.SaveState("web", st));
  const std::string old_state = ReadText(dir("web") + "/state.json");
  // The test root is opened to others so the unprivileged child can reach the stack folder.
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  if (::geteuid() == 0) {
    // The child runs as nobody: it must still read what it is about to fail
    // to replace, so the folder and its files become nobody's.
    for (const std::string& p :
         {dir("web"), dir("web") + "/compose.yaml", dir("web") + "/state.json"}) {
      // Ownership moves to user 65534 only when running as root; the unprivileged child becomes
      // that user below.
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
    }
  }
  // A read-only folder stops any new file, including a temporary, from being created in it.
  ASSERT_EQ(::chmod(dir("web").c_str(), 0555), 0);

  // Exit codes 3, 1 and 2 tell which step of the child failed: setuid, Replace or SetEngine. Only
  // 0 passes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && ::setuid(65534) != 0) std::_Exit(3);
        Stack edit = Make("web", "new\n");
        auto compose = m_.Replace(edit);
        if (compose || !compose.error().message().starts_with("failed to write compose.yaml"))
          std::_Exit(1);
        auto state = m_.SetEngine("web", "appjail");
        if (state || !state.error().Is(ErrorKind::kPermission)) std::_Exit(2);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Write permission comes back before the checks, which run in the parent as the original user.
  ASSERT_EQ(::chmod(dir("web").c_str(), 0755), 0);
  EXPECT_EQ(ReadText(dir("web") + "/compose.yaml"), "old\n");
  EXPECT_EQ(ReadText(dir("web") + "/state.json"), old_state);
  // Only the original two files remain, so no temporary was left by either failed write.
  EXPECT_EQ(Entries(dir("web")), (std::vector<std::string>{"compose.yaml", "state.json"}));
}

}  // namespace
}  // namespace quorl::stack
