// The built dovuva stopped by SIGTERM on a temporary data root with a stack
// running on the private podman that run.sh starts: an idle stop, and a stop
// while an up is in its watch phase. Both must exit 0 with the stop line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/free_port.h"

namespace {

namespace e2e = quorl::e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::SteadyClock;

// The daemon as a child process; its standard error is collected by a thread.
class Daemon {
 public:
  Daemon(const std::string& exe, const std::map<std::string, std::string>& env) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    EXPECT_EQ(e2e::spawnChild(pid_, {exe},
                              e2e::childEnvironment(env, e2e::Inherit::kWithoutOverridden), &fa),
              0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    readers_.emplace_back([this, fd = out[0]] { collect(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { collect(fd, err_); });
  }
  ~Daemon() {
    if (pid_ > 0 && !exited_) e2e::killAndReap(pid_);
    for (auto& t : readers_) t.join();
  }

  // Waits until the log holds one of the texts; returns the one found.
  std::optional<std::string> waitForLog(const std::vector<std::string>& texts,
                                        std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lk, limit, [&] {
      for (const auto& t : texts) {
        if (err_.find(t) != std::string::npos) {
          found = t;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The exit status, or -1 when the process did not end within limit.
  int waitExit(std::chrono::seconds limit) {
    auto deadline = SteadyClock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return e2e::exitCode(status);
      }
      if (SteadyClock::now() > deadline) return -1;
      std::this_thread::sleep_for(50ms);
    }
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  std::string log() {
    std::lock_guard lk(mu_);
    return err_;
  }

 private:
  void collect(int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard lk(mu_);
      into.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  std::mutex mu_;  // guards out_ and err_
  std::condition_variable cv_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
};

using quorl::e2e::freePort;

int connectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads from fd into text until it holds want or the stream ends; false at
// the limit or the end without it.
bool readUntil(int fd, std::string& text, const std::string& want, std::chrono::seconds limit) {
  auto deadline = SteadyClock::now() + limit;
  while (want.empty() || text.find(want) == std::string::npos) {
    switch (e2e::readSome(fd, text, deadline)) {
      case e2e::ReadResult::kData:
        break;
      case e2e::ReadResult::kEnd:
        return want.empty();
      case e2e::ReadResult::kTimeout:
        return false;
    }
  }
  return true;
}

// The threads of pid whose live mask lets SIGTERM or SIGINT in. While the
// signal thread waits in sigwait the kernel shows the waited signals as
// unblocked for it, so exactly one thread is expected.
std::vector<std::string> threadsNotBlocking(pid_t pid) {
  std::vector<std::string> open;
  const unsigned long long want = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1));
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(t.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if ((mask & want) != want) open.push_back(t.path().filename().string());
    }
  }
  return open;
}

class ShutdownE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QUORL_PODMAN_SOCKET") == nullptr) GTEST_SKIP() << "no podman service";
    const char* base = std::getenv("QUORL_E2E_DIR");
    dir_ = fs::path(base ? base : fs::temp_directory_path().string()) /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "quorl" / "stacks");
    exe_ = std::getenv("DOVUVA") ? std::getenv("DOVUVA") : DOVUVA_PATH;
  }

  // A stack of one busybox service that the start-on-boot pass brings up.
  void addStack(const std::string& name, const std::string& pending) {
    fs::path d = dir_ / "quorl" / "stacks" / name;
    fs::create_directories(d);
    std::ofstream(d / "compose.yaml") << "services:\n"
                                         "  web:\n"
                                         "    image: localhost/busybox:test\n"
                                         "    command: [\"sleep\", \"3600\"]\n"
                                         "    init: true\n";
    std::ofstream(d / "state.json")
        << "{\"schema_version\": 1, \"desired_state\": \"running\", \"engine\": \"podman\""
        << (pending.empty() ? "" : ", \"pending_services\": [\"" + pending + "\"]") << "}\n";
  }

  std::unique_ptr<Daemon> start() {
    return std::make_unique<Daemon>(exe_,
                                    std::map<std::string, std::string>{
                                        {"QUORL_STACKS_DIR", (dir_ / "quorl" / "stacks").string()},
                                        {"QUORL_BOOT_MARKER", (dir_ / "dovuva.booted").string()},
                                        {"QUORL_LISTEN", "127.0.0.1:" + std::to_string(freePort())},
                                        {"QUORL_AUTH", "none"},
                                        {"QUORL_CATALOG_URL", ""},
                                        {"QUORL_ENGINE", "podman"},
                                    });
  }

  fs::path dir_;
  std::string exe_;
};

TEST_F(ShutdownE2E, IdleStopExitsZeroWithTheStopLine) {
  addStack("idle", "");
  auto d = start();
  auto outcome = d->waitForLog({"start-on-boot: brought up idle", "start-on-boot: idle did not",
                                "start-on-boot: up idle", "start-on-boot: idle is"},
                               180s);
  ASSERT_EQ(outcome, "start-on-boot: brought up idle") << d->log();
  EXPECT_EQ(threadsNotBlocking(d->pid()).size(), 1u)
      << "threads other than the signal thread could take a stop signal themselves";

  d->signal(SIGTERM);
  ASSERT_TRUE(d->waitForLog({"terminated: stopping"}, 10s)) << d->log();
  d->signal(SIGINT);  // during the sequence: ignored
  EXPECT_EQ(d->waitExit(30s), 0) << d->log();
  EXPECT_EQ(d->log().find("interrupt: stopping"), std::string::npos) << d->log();
}

TEST_F(ShutdownE2E, StopDuringAnUpsWatchEndsTheWatchEarly) {
  addStack("watched", "web");
  auto d = start();
  auto outcome = d->waitForLog({"start-on-boot: brought up watched", "start-on-boot: watched did",
                                "start-on-boot: up watched", "start-on-boot: watched is"},
                               180s);
  ASSERT_EQ(outcome, "start-on-boot: brought up watched") << d->log();

  // The saved change of "web" is applied by the next up, which then watches
  // the service for a while.
  int fd = connectUnix((dir_ / "quorl" / "dovuva.sock").string());
  ASSERT_GE(fd, 0);
  std::string req =
      "POST /api/stacks/watched/up HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string body;
  ASSERT_TRUE(readUntil(fd, body, "[quorl] checking ", 180s)) << body << "\n" << d->log();

  auto signalled = SteadyClock::now();
  d->signal(SIGTERM);
  EXPECT_TRUE(readUntil(fd, body, "", 30s)) << body;
  ::close(fd);
  EXPECT_EQ(d->waitExit(30s), 0) << d->log();
  auto took = SteadyClock::now() - signalled;
  // The watch lasts 30 s when nothing ends it.
  EXPECT_LT(took, 20s) << "the stop waited for the watch to run out";
  EXPECT_NE(body.find("stopped checking"), std::string::npos) << body;
  EXPECT_NE(d->log().find("terminated: stopping"), std::string::npos) << d->log();
}

}  // namespace
