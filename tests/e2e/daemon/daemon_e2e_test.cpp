// The built dovuva as a process on a temporary data root and a loopback port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/free_port.h"

namespace {

namespace e2e = quorl::e2e;
namespace fs = std::filesystem;
using Clock = e2e::SteadyClock;

// A child process with its standard output and error on pipes.
class Proc {
 public:
  Proc(std::vector<std::string> args, const std::map<std::string, std::string>& env) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    EXPECT_EQ(e2e::spawnChild(pid_, std::move(args), e2e::childEnvironment(env), &fa), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Proc() {
    if (pid_ > 0 && !exited_) e2e::killAndReap(pid_);
    ::close(out_);
    ::close(err_);
  }

  // The next line of standard output, waiting up to limit.
  std::optional<std::string> ReadLine(std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      if (auto nl = outBuf_.find('\n'); nl != std::string::npos) {
        std::string line = outBuf_.substr(0, nl);
        outBuf_.erase(0, nl + 1);
        return line;
      }
      if (e2e::readSome(out_, outBuf_, deadline) != e2e::ReadResult::kData) return std::nullopt;
    }
  }

  // Waits for the exit status; collects what is left of both streams.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    outBuf_ += e2e::drain(out_);
    errText_ += e2e::drain(err_);
    return e2e::exitCode(status);
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  const std::string& out() const { return outBuf_; }
  const std::string& err() const { return errText_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool exited_ = false;
  std::string outBuf_, errText_;
};

using quorl::e2e::freePort;

// One HTTP/1.0 GET over a connected socket; the whole answer, "" on failure.
std::string get(int fd, const std::string& path) {
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return "";
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) resp.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return resp;
}

std::string getTCP(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  return get(fd, path);
}

std::string getUnix(const std::string& socket, const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  return get(fd, path);
}

class DaemonProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() /
           ("dovuva-e2e-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    root_ = (tmp_ / "quorl").string();
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // The daemon's environment: nothing leaves loopback (the first-run catalog
  // points at a closed loopback port, so no built-in source is fetched).
  std::map<std::string, std::string> env() const {
    return {{"QUORL_STACKS_DIR", root_ + "/stacks"},
            {"QUORL_BOOT_MARKER", root_ + "/dovuva.booted"},
            {"QUORL_CATALOG_URL", "http://127.0.0.1:9"},
            {"PATH", "/nonexistent"}};
  }

  fs::path tmp_;
  std::string root_;
};

TEST_F(DaemonProcess, VersionCreatesNothing) {
  for (const char* flag : {"-v", "--version"}) {
    Proc p({DOVUVA_PATH, flag}, env());
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.out(), "dovuva 0.4.3\n");
    EXPECT_FALSE(fs::exists(root_));
  }
}

TEST_F(DaemonProcess, UnknownFlagExits2WithUsage) {
  Proc p({DOVUVA_PATH, "-bogus"}, env());
  EXPECT_EQ(p.Wait(), 2);
  EXPECT_NE(p.err().find("flag provided but not defined: -bogus"), std::string::npos) << p.err();
  EXPECT_NE(p.err().find("Usage: quorld [flags]"), std::string::npos) << p.err();
  EXPECT_NE(p.err().find("default engine (podman|appjail)"), std::string::npos) << p.err();
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(DaemonProcess, ServesTcpAndSocketAndKeepsItsDataRoot) {
  int port = freePort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  Proc first({DOVUVA_PATH, "--listen", listen}, env());
  EXPECT_EQ(first.ReadLine(), "Starting quorld 0.4.3 - Compose Manager MVP");
  EXPECT_EQ(first.ReadLine(), "Web UI listening on " + listen);

  const std::string health = R"({"status":"ok","version":"0.4.3"})";
  std::string viaTcp = getTCP(port, "/healthz");
  EXPECT_NE(viaTcp.find("200 OK"), std::string::npos) << viaTcp;
  EXPECT_NE(viaTcp.find(health), std::string::npos) << viaTcp;

  std::string socket = root_ + "/dovuva.sock";
  struct stat st{};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(getUnix(socket, "/healthz").find(health), std::string::npos);
  EXPECT_NE(getUnix(socket, "/api/about").find("\"quorlRoot\":\"" + root_ + "\""),
            std::string::npos);

  // A second daemon on the same data root (another port) refuses to start
  // and leaves the first one's socket alone.
  Proc second({DOVUVA_PATH, "--listen", "127.0.0.1:" + std::to_string(freePort())}, env());
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.err().find("another quorld is already running"), std::string::npos)
      << second.err();
  struct stat after{};
  ASSERT_EQ(::stat(socket.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, st.st_ino);
  EXPECT_NE(getUnix(socket, "/healthz").find(health), std::string::npos);

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_NE(first.err().find("terminated: stopping"), std::string::npos) << first.err();
  // The start-on-boot marker went where the daemon was told, not to the host's.
  EXPECT_TRUE(fs::exists(root_ + "/dovuva.booted"));
  // The catalog server is unreachable: the daemon served at once and said so
  // once for the source.
  const std::string fetchLine = "catalog default: initial fetch from http://127.0.0.1:9: ";
  auto at = first.err().find(fetchLine);
  EXPECT_NE(at, std::string::npos) << first.err();
  EXPECT_EQ(first.err().find(fetchLine, at + 1), std::string::npos) << first.err();
}

// The data root is held by a lock, not by whether the socket answers: with
// the socket file gone, a second daemon still refuses, and the first one's
// exit leaves nobody else's socket behind.
TEST_F(DaemonProcess, SecondDaemonRefusesEvenWithoutTheSocketFile) {
  int port = freePort();
  Proc first({DOVUVA_PATH, "--listen", "127.0.0.1:" + std::to_string(port)}, env());
  ASSERT_TRUE(first.ReadLine());
  ASSERT_TRUE(first.ReadLine());
  ASSERT_TRUE(fs::remove(root_ + "/dovuva.sock"));
  Proc second({DOVUVA_PATH, "--listen", "127.0.0.1:" + std::to_string(freePort())}, env());
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.err().find("another quorld is already running on " + root_),
            std::string::npos)
      << second.err();
  EXPECT_FALSE(fs::exists(root_ + "/dovuva.sock"));
  EXPECT_NE(getTCP(port, "/healthz").find("200 OK"), std::string::npos);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

// What an interrupted write left behind goes at the next start; a write
// that may still be under way (a fresh file) stays.
TEST_F(DaemonProcess, StaleTemporaryFilesAreRemovedAtStart) {
  fs::create_directories(root_ + "/stacks/web");
  const std::vector<std::string> stale = {root_ + "/auth.json.tmp-Ab12Cd",
                                          root_ + "/stacks/web/.compose.yaml.tmp-x1y2z3"};
  const std::string fresh = root_ + "/settings.json.tmp-Fresh1";
  const std::string kept = root_ + "/stacks/web/compose.yaml";
  for (const auto& p : stale) std::ofstream(p) << "half";
  std::ofstream(fresh) << "half";
  std::ofstream(kept) << "services: {}\n";
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  for (const auto& p : stale) fs::last_write_time(p, old);
  fs::last_write_time(kept, old);
  int port = freePort();
  Proc p({DOVUVA_PATH, "--listen", "127.0.0.1:" + std::to_string(port)}, env());
  ASSERT_TRUE(p.ReadLine());
  ASSERT_TRUE(p.ReadLine());
  for (const auto& f : stale) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(kept));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.err().find("removed 2 temporary files left by an interrupted write"),
            std::string::npos)
      << p.err();
}

TEST_F(DaemonProcess, StaleSocketIsReplaced) {
  fs::create_directories(root_);
  {
    // A socket file nobody listens on any more.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = root_ + "/dovuva.sock";
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  int port = freePort();
  Proc p({DOVUVA_PATH, "-listen=127.0.0.1:" + std::to_string(port)}, env());
  ASSERT_TRUE(p.ReadLine());
  ASSERT_TRUE(p.ReadLine());
  EXPECT_NE(getUnix(root_ + "/dovuva.sock", "/healthz").find("\"status\":\"ok\""),
            std::string::npos);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
}

TEST_F(DaemonProcess, ListenAddressInUseIsFatal) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  Proc p({DOVUVA_PATH, "-listen", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))}, env());
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(p.out(), "Starting quorld 0.4.3 - Compose Manager MVP\n");
  EXPECT_FALSE(fs::exists(root_ + "/dovuva.sock"));
  ::close(fd);
}

}  // namespace
