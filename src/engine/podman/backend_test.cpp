/*
 * Tests for the podman backend's shared foundations: the engine descriptor, the capabilities,
 * streamed and noticed host commands, the pull size announcement, the free-space check before
 * pulls, the storage-folder lookup and the host probes. Host commands go through a FakeRunner that
 * checks each expected argument list and records every call. Time goes through a FakeClock that
 * the test advances by hand. API requests go to a FakeLibpod handler that answers on a socket.
 */
#include "engine/podman/backend.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "engine/podman/fake_libpod_test.h"
#include "hostexec/fake_runner.h"

namespace quorl::podman {
namespace {

using hostexec::FakeRunner;
// Decimal, so the figures match the backend's output: two images of 500000000 bytes each print as
// "1.0 GB".
constexpr std::uint64_t kGB = 1000000000;

// Swaps in only the runner and clock; every other dependency keeps its default.
HostDeps depsWith(hostexec::Runner* runner, Clock* clock = &RealClock()) {
  HostDeps d;
  d.runner = runner;
  d.clock = clock;
  return d;
}

// The same descriptor is checked twice under a PATH holding only an empty temporary folder: first
// unusable, then usable once a file named podman is in that folder. So availability is worked out
// on each available() call, not once when the descriptor is built.
TEST(Descriptor, UsableWhenPodmanIsOnThePath) {
  char tmpl[] = "/tmp/podpath-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  engine::Descriptor d = EngineDescriptor();
  EXPECT_EQ(d.name, "podman");
  EXPECT_EQ(d.description, "OCI containers via podman + podman-compose.");
  EXPECT_EQ(d.package, "podman");
  EXPECT_EQ(d.os, "");
  EXPECT_FALSE(d.directorBundles);
  // With nothing else on the search path, a podman installed on the test machine cannot make the
  // first check pass.
  setenv("PATH", dir.c_str(), 1);
  auto a = d.available();
  EXPECT_FALSE(a.usable);
  EXPECT_EQ(a.reason, "podman not found in PATH");
  EXPECT_EQ(a.warning, "");
  std::ofstream(dir + "/podman") << "#!/bin/sh\n";
  // The file is made executable for its owner before the second check.
  std::filesystem::permissions(dir + "/podman", std::filesystem::perms::owner_all);
  a = d.available();
  EXPECT_TRUE(a.usable);
  EXPECT_EQ(a.reason, "");
  setenv("PATH", oldPath.c_str(), 1);
  std::filesystem::remove_all(dir);
  // Runs after PATH is restored; it checks only that newBackend yields the podman Backend type.
  EXPECT_NE(dynamic_cast<Backend*>(d.newBackend().get()), nullptr);
}

// The capability flags are fixed, but the network note depends on the plugin folder. The expected
// note names the epair file under the default CNI folder, while the presence check looks in
// d.cniPluginDir.
TEST(Capabilities, FixedButTheNetworkNote) {
  char tmpl[] = "/tmp/podcaps-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  HostDeps d;
  d.cniPluginDir = dir;
  // Nothing listens on this socket, so these capabilities come without an API request.
  Backend b("/nonexistent.sock", d);
  engine::Capabilities c = b.Capabilities();
  EXPECT_TRUE(c.remoteVolumes && c.networkRemove && c.updateServices && c.updateDependents &&
              c.pinServices && c.restartOnExit);
  EXPECT_FALSE(c.keepsAddresses || c.directorBundles);
  EXPECT_EQ(c.restartPolicies,
            (std::vector<std::string>{"unless-stopped", "always", "on-failure", "no"}));
  EXPECT_NE(c.networkNote.find("/usr/local/libexec/cni/epair"), std::string::npos);
  std::ofstream(dir + "/epair") << "#!/bin/sh\n";
  // A file created after construction takes effect, so the plugin folder is read again on each
  // Capabilities call.
  EXPECT_EQ(b.Capabilities().networkNote, "");
  std::filesystem::remove_all(dir);
}

// The command fails with exit 1, yet both of its output texts still reach the writer after the
// echoed "$ ..." line.
TEST(Runs, StreamingEchoesTheCommandAndItsOutput) {
  FakeRunner r;
  r.Expect({"podman", "logs", "--tail", "15", "web"},
           FakeRunner::Exit(1, "Error: no container web\n", "line\n"));
  Backend b("/nonexistent.sock", depsWith(&r));
  StringWriter w;
  auto st = b.runStreaming(Context::Background(), w, "/tmp", "podman",
                           {"logs", "--tail", "15", "web"});
  ASSERT_FALSE(st);
  EXPECT_EQ(hostexec::ExitStatus(st.error()), 1);
  EXPECT_TRUE(w.str().starts_with("$ podman logs --tail 15 web\n"));
  EXPECT_NE(w.str().find("line\n"), std::string::npos);
  EXPECT_NE(w.str().find("Error: no container web\n"), std::string::npos);
  auto calls = r.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].dir, "/tmp");
  // kill_group records that the command ran in its own process group, which is how runStreaming
  // stops it when ctx ends.
  EXPECT_TRUE(calls[0].kill_group);
}

// a fails with exit 125 and prints nothing, so only its header and echoed command appear. b still
// runs after that failure.
TEST(Runs, LastLogsIgnoresFailures) {
  FakeRunner r;
  r.Expect({"podman", "logs", "--tail", "15", "a"}, FakeRunner::Exit(125));
  r.Expect({"podman", "logs", "--tail", "15", "b"}, FakeRunner::Ok("b says hi\n"));
  Backend b("/nonexistent.sock", depsWith(&r));
  StringWriter w;
  b.lastLogs(Context::Background(), w, "/s", {"a", "b"});
  EXPECT_EQ(w.str(),
            "\na's last log lines:\n$ podman logs --tail 15 a\n"
            "\nb's last log lines:\n$ podman logs --tail 15 b\nb says hi\n");
}

// A known size is announced before the echoed command: 25400000 bytes and 7 layers print as "25 MB
// in 7 layers". A failed lookup ("unauthorized") drops the announcement, but the pull still runs
// and succeeds.
TEST(Runs, PullAnnouncesTheSizeWhenKnown) {
  FakeRunner r;
  r.ExpectAlways({"podman", "pull", "nginx:1"}, FakeRunner::Ok("done\n"));
  r.ExpectAlways({"podman", "pull", "private:1"}, FakeRunner::Ok("done\n"));
  HostDeps deps = depsWith(&r);
  deps.imageSize = [](const ContextPtr& ctx, const std::string& ref) -> Result<ImageSize> {
    // pullNoticed hands the sizer a context with a deadline, the 5 s limit on asking the registry.
    EXPECT_TRUE(ctx->Deadline().has_value());
    if (ref == "nginx:1") return ImageSize{25400000, 7};
    return Fail("unauthorized");
  };
  Backend b("/nonexistent.sock", deps);
  StringWriter w;
  ASSERT_TRUE(b.pullNoticed(Context::Background(), w, "/s", "nginx:1"));
  EXPECT_EQ(w.str(),
            "[quorl] pulling nginx:1: 25 MB in 7 layers. podman prints nothing while it downloads "
            "and writes them; quorl says every 15s that it is still going.\n"
            "$ podman pull nginx:1\ndone\n");
  StringWriter w2;
  ASSERT_TRUE(b.pullNoticed(Context::Background(), w2, "/s", "private:1"));
  EXPECT_EQ(w2.str(), "$ podman pull private:1\ndone\n");
}

// The pull takes 20 fake seconds, so exactly one silence notice appears, at 15 s, between the
// echoed command and the output. The next notice would come at 30 s.
TEST(Runs, NoticedRunNamesTheActivityWhileSilent) {
  FakeClock clock;
  FakeRunner r;
  r.SetClock(&clock);
  FakeRunner::Reply slow = FakeRunner::Ok("pulled\n");
  slow.delay = std::chrono::seconds(20);
  r.Expect({"podman", "pull", "big:1"}, slow);
  Backend b("/nonexistent.sock", depsWith(&r, &clock));
  StringWriter w;
  auto run = std::async(std::launch::async,
                        [&] { return b.pullNoticed(Context::Background(), w, "/s", "big:1"); });
  // The notice thread and the command's delay both wait on the clock.
  for (int i = 0; i < 20; ++i) {
    // Waiting for both timers to be registered before each 1 s step keeps an advance from passing
    // before a waiter is listening.
    ASSERT_TRUE(clock.WaitForTimers(2));
    clock.Advance(std::chrono::seconds(1));
  }
  ASSERT_TRUE(run.get());
  EXPECT_EQ(w.str(),
            "$ podman pull big:1\n[quorl] still pulling big:1 \u00b7 15s\npulled\n");
}

// A row of the free-space table. The same size is used for each of the two images checked.
struct SpaceCase {
  const char* name;
  std::int64_t size;  // per image; 0: unknown
  std::uint64_t free;
  bool strict;
  bool wantErr;
  std::string want;
};

// Two images of 500000000 bytes each make 1.0 GB. With 3 GB free the check is silent. With 2.5 GB
// free the fit is tight, so only a warning is written. With 900 MB free and strict, the error line
// is written and the check fails. With 900 MB free and not strict, only a warning is written. With
// an unknown size the check stays silent even with 1 byte free.
TEST(CheckPullSpace, Table) {
  FakeLibpod pod([](http::ResponseWriter& w, http::Request& r) {
    (void)w.Write(R"({"store":{"graphRoot":"/var/lib/containers/storage"}})");
  });
  const std::string warn =
      "[warn] the images download as 1.0 GB and grow when unpacked; only {} is free on "
      "/var/lib/containers/storage\n";
  // Puts the free-space figure in place of the "{}" mark in the shared warning.
  auto warnFree = [&](const char* f) {
    std::string s = warn;
    return s.replace(s.find("{}"), 2, f);
  };
  SpaceCase cases[] = {
      {"roomy", 500000000, 3 * kGB, true, false, ""},
      {"tight", 500000000, 2500000000, true, false, warnFree("2.5 GB")},
      {"short strict", 500000000, 900000000, true, true,
       "\n[error] not enough space: the images download as 1.0 GB and only 900 MB is free on "
       "/var/lib/containers/storage -- free some space (Maintenance > Prune removes images "
       "nothing uses) and try again\n"},
      {"short lenient", 500000000, 900000000, false, false, warnFree("900 MB")},
      {"sizes unknown", 0, 1, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostDeps deps;
    // The lambdas capture the current case by reference, and a new Backend is built for each case,
    // so no case sees another's lambdas.
    deps.imageSize = [&](const ContextPtr&, const std::string&) -> Result<ImageSize> {
      if (c.size == 0) return Fail("no size");
      return ImageSize{c.size, 3};
    };
    deps.freeSpace = [&](const std::string& path) -> Result<std::uint64_t> {
      EXPECT_EQ(path, "/var/lib/containers/storage");
      return c.free;
    };
    Backend b(pod.socket(), deps);
    StringWriter w;
    auto st = b.checkPullSpace(Context::Background(), w, {"a:1", "b:1"}, c.strict);
    // A failing Status is falsy, so !st is true exactly for the strict-and-short case.
    EXPECT_EQ(!st, c.wantErr);
    if (!st) {
      EXPECT_EQ(st.error().message(), "not enough space for the images");
    }
    EXPECT_EQ(w.str(), c.want);
  }
}

// libpod info answers 500, so the storage folder is unknown. The check then passes silently even
// though 1 GB would not fit in 1 byte.
TEST(CheckPullSpace, SilentWhenStorageOrFreeSpaceIsUnknown) {
  FakeLibpod broken([](http::ResponseWriter& w, http::Request& r) {
    w.WriteHeader(500);
    (void)w.Write("boom");
  });
  HostDeps deps;
  deps.imageSize = [](const ContextPtr&, const std::string&) -> Result<ImageSize> {
    return ImageSize{kGB, 1};
  };
  deps.freeSpace = [](const std::string&) -> Result<std::uint64_t> { return 1; };
  Backend b(broken.socket(), deps);
  StringWriter w;
  EXPECT_TRUE(b.checkPullSpace(Context::Background(), w, {"a:1"}, true));
  EXPECT_EQ(w.str(), "");
  auto root = b.graphRoot(Context::Background());
  ASSERT_FALSE(root);
  // A failed request gives the same message as a missing field.
  EXPECT_EQ(root.error().message(), "libpod info: no graphRoot");
}

// Only a 200 answer with a non-empty graphRoot succeeds. An empty value, a missing key, a body
// that is not JSON and a 404 all give the same error.
TEST(GraphRoot, Table) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // "" = the error
  } cases[] = {
      {200, R"({"store":{"graphRoot":"/g"}})", "/g"},
      {200, R"({"store":{"graphRoot":""}})", ""},
      {200, R"({"store":{}})", ""},
      {200, "not json", ""},
      {404, R"({"store":{"graphRoot":"/g"}})", ""},
  };
  for (const auto& c : cases) {
    FakeLibpod pod([&](http::ResponseWriter& w, http::Request& r) {
      EXPECT_EQ(r.path(), "/v4.0.0/libpod/info");
      w.WriteHeader(c.status);
      (void)w.Write(c.body);
    });
    // Default dependencies are enough here: graphRoot uses only the API client.
    Backend b(pod.socket());
    auto root = b.graphRoot(Context::Background());
    if (c.want.empty()) {
      ASSERT_FALSE(root) << c.body;
      EXPECT_EQ(root.error().message(), "libpod info: no graphRoot");
    } else {
      ASSERT_TRUE(root) << root.error().message();
      EXPECT_EQ(*root, c.want);
    }
  }
}

// Uses the real file system. A path that does not exist must give an error, not zero.
TEST(FreeBytes, RealFileSystem) {
  auto f = freeBytes("/tmp");
  ASSERT_TRUE(f);
  EXPECT_GT(*f, 0u);
  EXPECT_FALSE(freeBytes("/nonexistent/path"));
}

// The jail's id is trimmed from " 12\n" to "12". A jls failure gives "". A port counts as
// listening only when sockstat prints a row after its header.
TEST(Probes, HostCommandsBoundedAndWorded) {
  FakeClock clock;
  FakeRunner r;
  r.SetClock(&clock);
  r.Expect({"jls", "-j", "abc", "jid"}, FakeRunner::Ok(" 12\n"));
  r.Expect({"jls", "-j", "gone", "jid"}, FakeRunner::Exit(1, "jls: jail not found\n"));
  r.Expect({"sockstat", "-46", "-l", "-j", "12", "-P", "tcp", "-p", "80"},
           FakeRunner::Ok("USER COMMAND PID FD PROTO LOCAL FOREIGN\nroot app 1 3 tcp4 *:80 *:*\n"));
  r.Expect({"sockstat", "-46", "-l", "-j", "12", "-P", "tcp", "-p", "81"},
           FakeRunner::Ok("USER COMMAND PID FD PROTO LOCAL FOREIGN\n"));
  FakeRunner::Reply hang = FakeRunner::Ok("13\n");
  hang.delay = std::chrono::minutes(5);
  r.Expect({"jls", "-j", "stuck", "jid"}, hang);
  Probes p = HostProbes(&r, clock);
  auto ctx = Context::Background();
  EXPECT_EQ(p.jailOf(ctx, "abc"), "12");
  EXPECT_EQ(p.jailOf(ctx, "gone"), "");
  EXPECT_TRUE(p.listening(ctx, "12", "tcp", 80));
  EXPECT_FALSE(p.listening(ctx, "12", "tcp", 81));
  // A jail tool that hangs is given up after the probe's limit.
  auto stuck = std::async(std::launch::async, [&] { return p.jailOf(ctx, "stuck"); });
  // Two timers are pending: the probe's limit and the fake command's 5-minute delay. Advancing by
  // kJailProbeLimit fires the limit first, so jailOf gives up with "".
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(kJailProbeLimit);
  EXPECT_EQ(stuck.get(), "");
}

}  // namespace
}  // namespace quorl::podman
