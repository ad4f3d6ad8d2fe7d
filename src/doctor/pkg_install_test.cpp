// The package installer against the stand-in pkg of tests/fakes.
#include "doctor/pkg_install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/io.h"

namespace quorl::doctor {
namespace {

// Points PkgHost at the fake pkg script and hands it a per-process state folder through
// QUORL_FAKE_STATE, where the tests read back what it did.
class PkgInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("QUORL_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "run through ctest";
    host_.pkg = std::string(src) + "/tests/fakes/bin/pkg";
    // Cleared first, so files left by an earlier run with the same pid cannot satisfy the checks.
    state_ = std::filesystem::temp_directory_path() / ("pkg-" + std::to_string(::getpid()));
    std::filesystem::remove_all(state_);
    ::setenv("QUORL_FAKE_STATE", state_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(state_); }

  PkgHost host_;
  std::filesystem::path state_;
};

TEST_F(PkgInstallTest, InstallsEveryPackageWithLockRetries) {
  StringWriter out;
  // Fields splits on blanks and drops the empty pieces, so the echoed command line shows the names
  // single-spaced.
  ASSERT_TRUE(PkgInstall(Context::Background(), out, " appjail  sysutils/py-director ", host_));
  EXPECT_EQ(out.str().substr(0, out.str().find('\n')),
            "$ " + host_.pkg + " install -y appjail sysutils/py-director");
  EXPECT_NE(out.str().find("Installing appjail..."), std::string::npos) << out.str();
  EXPECT_TRUE(std::filesystem::exists(state_ / "pkg/installed/sysutils_py-director"));
  // The fake's pkg-env file must hold exactly the added entry.
  EXPECT_EQ(*ReadFile((state_ / "pkg-env").string()), "LOCK_RETRIES=120\n");
}

TEST_F(PkgInstallTest, AFailureCarriesTheCommandsError) {
  std::filesystem::create_directories(state_ / "pkg");
  ASSERT_TRUE(WriteFileAtomic((state_ / "pkg/fail").string(), "pkg: No packages available\n"));
  StringWriter out;
  auto st = PkgInstall(Context::Background(), out, "appjail", host_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 1");
  EXPECT_NE(out.str().find("pkg: No packages available"), std::string::npos) << out.str();
}

TEST_F(PkgInstallTest, OneInstallAtATimeAndTheWaitEndsWithItsContext) {
  // An install that holds the process-wide turn until the test releases it;
  // a second caller whose context ends while it waits gives up with that
  // context's error and runs nothing.
  std::filesystem::create_directories(state_);
  const std::string started = (state_ / "started").string();
  const std::string release = (state_ / "release").string();
  const std::string held = (state_ / "held-pkg").string();
  ASSERT_TRUE(WriteFileAtomic(
      held, "#!/bin/sh\n: > " + started + "\nwhile [ ! -e " + release + " ]; do sleep 0.05; done\n",
      0755));
  std::jthread first([&] {
    StringWriter out;
    PkgHost heldHost;
    heldHost.pkg = held;
    (void)PkgInstall(Context::Background(), out, "a", heldHost);
  });
  // Waits up to about four seconds for the first install to start, so the second call surely finds
  // the lock held.
  for (int i = 0; i < 400 && !std::filesystem::exists(started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(started));
  // 150 ms outlasts one 100 ms poll, so the loop tries the lock at least twice before the deadline
  // ends it.
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(150));
  StringWriter out;
  auto st = PkgInstall(ctx, out, "b", host_);
  // Released before the asserts, so a failing check cannot leave the first thread looping and the
  // jthread join hanging.
  ASSERT_TRUE(WriteFileAtomic(release, ""));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadlineExceeded)) << st.error().message();
  EXPECT_EQ(out.str(), "") << "nothing ran";
}

}  // namespace
}  // namespace quorl::doctor
