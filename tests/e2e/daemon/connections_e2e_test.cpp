// The built dovuva as a process under a lowered descriptor limit (prlimit)
// and, where the machine lets a test make a cgroup, a lowered task limit,
// flooded with stalled connections from loopback addresses: it must keep
// answering its health route over TCP and its API over the Unix socket, and
// go back to its idle threads once the clients leave.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/free_port.h"

namespace {

namespace e2e = quorl::e2e;
namespace fs = std::filesystem;
using Clock = e2e::SteadyClock;
using namespace std::chrono_literals;

constexpr int kStalled = 2000;

// An answer that takes longer than this waited for the stalled clients to be
// dropped (the daemon drops a client that has not sent its headers within
// 10 s): a lock-out, not a slow answer. How fast answers come is for the
// benchmarks, not for this test.
constexpr auto kLockedOut = 5s;
// How long the flood waits for one connection to be accepted.
constexpr auto kDialLimit = 2s;

using quorl::e2e::freePort;

void setLimits(int fd, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A TCP connection to the port from a loopback source address; -1 on failure.
// limit bounds the connect and every later send and receive.
int dialFrom(const std::string& source, int port, std::chrono::milliseconds limit = kDialLimit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  setLimits(fd, limit);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int dialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  setLimits(fd, kLockedOut);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One GET over fd (closed afterwards): the whole answer and how long it took.
std::pair<std::string, Clock::duration> get(int fd, const std::string& path) {
  auto start = Clock::now();
  if (fd < 0) return {"", Clock::now() - start};
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
  std::string resp;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) resp.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {resp, Clock::now() - start};
}

// The three ways to hold a connection without finishing a request.
const char* const kStalls[] = {
    "",                                                            // connects, says nothing
    "GET /healthz HTTP/1.1\r\nHost: localhost\r\n",                // headers never end
    "POST /api/auth/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
    "Content-Length: 100000\r\n\r\n{\"user\":",                    // body never comes
};

struct Flood {
  std::vector<int> fds;
  int refused = 0;  // connections the daemon closed or refused at once

  // kStalled connections spread over the given source addresses.
  void open(const std::vector<std::string>& sources, int port) {
    for (int i = 0; i < kStalled; ++i) {
      int fd = dialFrom(sources[i % sources.size()], port);
      if (fd < 0) {
        ++refused;
        continue;
      }
      std::string_view stall = kStalls[i % 3];
      if (!stall.empty()) (void)::send(fd, stall.data(), stall.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
  }
  ~Flood() { closeAll(); }
  void closeAll() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
};

std::vector<std::string> sources(int first, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("127.0.0." + std::to_string(first + i));
  return out;
}

// A field of /proc/<pid>/status ("Threads", "VmRSS"), as a number.
long procStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

class Connections : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() /
           ("dovuva-conn-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    root_ = (tmp_ / "quorl").string();
    port_ = freePort();
  }
  void TearDown() override {
    if (pid_ > 0) e2e::killAndReap(pid_);
    if (!cgroup_.empty()) ::rmdir(cgroup_.c_str());
    fs::remove_all(tmp_);
  }

  // Starts the daemon under prlimit with nofile as its descriptor limit
  // (soft below hard, so the daemon's own raise is part of what is tested),
  // and waits until it listens.
  void start(int nofile) {
    std::vector<std::string> args = {"/usr/bin/prlimit",
                                     "--nofile=256:" + std::to_string(nofile),
                                     "--",
                                     DOVUVA_PATH,
                                     "--listen",
                                     "127.0.0.1:" + std::to_string(port_)};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (tmp_ / "out").c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (tmp_ / "err").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(
        e2e::spawnChild(pid_, args,
                        e2e::childEnvironment({{"QUORL_STACKS_DIR", root_ + "/stacks"},
                                               {"QUORL_BOOT_MARKER", root_ + "/dovuva.booted"},
                                               {"QUORL_CATALOG_URL", "http://127.0.0.1:9"},
                                               {"PATH", "/nonexistent"}}),
                        &fa),
        0);
    posix_spawn_file_actions_destroy(&fa);
    auto until = Clock::now() + 20s;
    while (Clock::now() < until && text("out").find("Web UI listening") == std::string::npos) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(text("out").find("Web UI listening"), std::string::npos) << text("err");
  }

  std::string text(const std::string& name) const {
    std::ifstream in(tmp_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::pair<std::string, Clock::duration> health() {
    return get(dialFrom("127.0.0.1", port_, kLockedOut), "/healthz");
  }
  std::pair<std::string, Clock::duration> localStacks() {
    return get(dialUnix(root_ + "/dovuva.sock"), "/api/stacks");
  }

  // Waits up to a bound for the daemon to be back at (or below) its idle
  // thread count.
  void expectIdleThreads(long idle) {
    auto until = Clock::now() + 20s;
    while (Clock::now() < until && procStatus(pid_, "Threads") > idle) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(procStatus(pid_, "Threads"), idle);
  }

  fs::path tmp_;
  std::string root_;
  std::string cgroup_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(Connections, StalledClientsDoNotLockOutTcpOrTheUnixSocket) {
  start(512);
  ASSERT_NE(health().first.find("200 OK"), std::string::npos);
  ASSERT_NE(localStacks().first.find("200 OK"), std::string::npos);
  std::this_thread::sleep_for(200ms);
  const long idleThreads = procStatus(pid_, "Threads");
  const long idleRss = procStatus(pid_, "VmRSS");

  {
    // One hostile address: its share is capped and every other client,
    // over TCP and over the socket, is served while it holds its share.
    Flood flood;
    flood.open(sources(2, 1), port_);
    EXPECT_GT(flood.fds.size(), 0u);
    auto [h, hTook] = health();
    EXPECT_NE(h.find("200 OK"), std::string::npos) << h;
    EXPECT_LT(hTook, kLockedOut);
    auto [s, sTook] = localStacks();
    EXPECT_NE(s.find("200 OK"), std::string::npos) << s;
    EXPECT_LT(sTook, kLockedOut);
  }
  expectIdleThreads(idleThreads);

  {
    // Many addresses: the TCP side fills up, the Unix socket keeps its own
    // room, and nothing goes down.
    Flood flood;
    flood.open(sources(2, 40), port_);
    auto [s, sTook] = localStacks();
    EXPECT_NE(s.find("200 OK"), std::string::npos) << s;
    EXPECT_LT(sTook, kLockedOut);
  }
  expectIdleThreads(idleThreads);
  auto [h, hTook] = health();
  EXPECT_NE(h.find("200 OK"), std::string::npos) << h;
  EXPECT_LT(hTook, kLockedOut);
  // Thread stacks and buffers are given back; the allocator may keep a little.
  EXPECT_LT(procStatus(pid_, "VmRSS"), idleRss + 64 * 1024) << "kB";
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "the daemon ended";
}

TEST_F(Connections, RefusedThreadsCloseConnectionsInsteadOfEndingTheDaemon) {
  // A pids cgroup of our own is how a service manager's task limit looks.
  const std::string base = "/sys/fs/cgroup/pids";
  std::string group = base + "/dovuva-e2e-" + std::to_string(::getpid());
  if (::mkdir(group.c_str(), 0755) != 0) GTEST_SKIP() << "no pids cgroup to make here";
  cgroup_ = group;
  start(8192);
  {
    std::ofstream max(group + "/pids.max");
    max << procStatus(pid_, "Threads") + 60 << "\n";
  }
  {
    std::ofstream procs(group + "/cgroup.procs");
    procs << pid_ << "\n";
  }
  // Served once each way, so the threads that start with the first
  // connection count as idle ones.
  ASSERT_NE(health().first.find("200 OK"), std::string::npos);
  ASSERT_NE(localStacks().first.find("200 OK"), std::string::npos);
  std::this_thread::sleep_for(200ms);
  const long idleThreads = procStatus(pid_, "Threads");
  {
    Flood flood;
    flood.open(sources(2, 40), port_);
    EXPECT_GT(flood.fds.size(), 0u);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "the daemon ended\n" << text("err");
    EXPECT_NE(text("err").find("cannot start a thread"), std::string::npos) << text("err");
  }
  expectIdleThreads(idleThreads);
  auto [h, hTook] = health();
  EXPECT_NE(h.find("200 OK"), std::string::npos) << h;
  auto [s, sTook] = localStacks();
  EXPECT_NE(s.find("200 OK"), std::string::npos) << s;
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0);
}

}  // namespace
