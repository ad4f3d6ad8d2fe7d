/*
 * Opens an interactive terminal in a container through podman's libpod API and serves it as a raw
 * byte stream. OpenExec first creates the exec with an ordinary SocketClient request. It then
 * dials the socket itself, writes the start request by hand asking for an upgrade, and reads the
 * answer's headers with HeaderReader. Whatever arrived past the blank line goes to the session,
 * whose Read returns it before reading the descriptor. The session owns the descriptor until
 * destruction and keeps its own client for resize and inspection. On Close it shuts the connection
 * down and reaps: it kills the exec's process from the host or through a helper exec in the
 * container, then sweeps host processes carrying the shell tag.
 */
#include "engine/podman/exec.h"

#include <errno.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "engine/support.h"
#include "http/url.h"

namespace quorl::podman {
namespace {

constexpr std::size_t kReadBuffer = 4096;
// A start answer whose headers run past this is not podman's.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// The start body repeats the create request's Tty flag.
constexpr char kStartBody[] = "{\"Tty\":true}";
constexpr auto kReapLimit = std::chrono::seconds(5);

// The upgraded connection while the start answer's headers are read.
class HeaderReader {
 public:
  explicit HeaderReader(int fd) : fd_(fd) {}

  // One line up to and including its line feed.
  Result<std::string> line() {
    for (;;) {
      // The search starts at at_, the end of the last line handed out, so bytes already buffered
      // are used before anything new is read.
      if (auto nl = buf_.find('\n', at_); nl != std::string::npos) {
        std::string out = buf_.substr(at_, nl + 1 - at_);
        at_ = nl + 1;
        return out;
      }
      // The limit is checked only before each read, so the buffer can pass it by up to one chunk
      // before failing.
      if (buf_.size() >= kMaxHeaderBytes) return Fail("answer headers too long");
      char chunk[kReadBuffer];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(ErrnoError("read"));
      }
      // The answer ending before its blank line is reported as kEof, apart from read errors.
      if (n == 0) return Fail("EOF", ErrorKind::kEof);
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // What arrived after the last line taken.
  std::string rest() const { return buf_.substr(at_); }

 private:
  int fd_;
  std::string buf_;
  std::size_t at_ = 0;
};

Result<int> dialUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must keep room for the terminating zero that addr{} supplies, so a path of exactly
  // its size is refused too.
  if (path.size() >= sizeof addr.sun_path) {
    return Fail(fmt::format("dial unix {}: socket path too long", path), ErrorKind::kInvalid);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // SOCK_CLOEXEC keeps the connection out of child processes, such as the ps that reaping runs.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(ErrnoError(fmt::format("dial unix {}", path)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The error is built from errno before close, which could overwrite errno.
    Error e = ErrnoError(fmt::format("dial unix {}", path));
    ::close(fd);
    return std::unexpected(e);
  }
  return fd;
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a vanished peer into an EPIPE error instead of a SIGPIPE;
    // partial sends loop until every byte is out.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("write"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

std::string baseName(std::string_view path) {
  auto slash = path.rfind('/');
  // Example: "/usr/local/bin/bash" gives "bash"; a path without a slash comes back whole.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The "Id" of an exec create answer; "" when it has none.
std::string idOf(const std::string& body) {
  // Parsing without exceptions yields a discarded value on bad input, which fails is_object, so
  // any malformed body gives an empty ID.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return "";
  auto it = j.find("Id");
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

int statusCode(std::string_view line) {
  auto fields = Fields(line);
  // Example: "HTTP/1.1 101 UPGRADED\r\n" has "101" as its second field. A single field or a
  // non-number gives 0, which callers see as below 400.
  if (fields.size() < 2) return 0;
  auto code = ParseInt(fields[1]);
  if (!code || *code < 0 || *code > 999) return 0;
  return static_cast<int>(*code);
}

bool validExecID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    // Only ASCII hex digits pass, so no slash, space, percent sign or line break can reach the
    // hand-written request line.
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Result<std::shared_ptr<ApiExecSession>> OpenExec(const ContextPtr& ctx,
                                                 const std::string& socketPath,
                                                 const engine::ExecOptions& opts, ExecHost host) {
  std::vector<std::string> cmd = opts.cmd;
  if (cmd.empty()) cmd = {"/bin/sh"};
  // The fresh tag goes into the exec's environment and is kept by the session, so reap can later
  // find every host process carrying it.
  std::string shellEnv = engine::NewShellEnv();

  SocketClient http(socketPath, *host.clock);
  nlohmann::json create = {
      {"AttachStdin", true}, {"AttachStdout", true}, {"AttachStderr", true},
      {"Tty", true},         {"Cmd", cmd},           {"Env", {"TERM=xterm-256color", shellEnv}},
  };
  auto resp = http.Do(ctx, "POST", "containers/" + http::PathEscape(opts.container) + "/exec", {},
                      create.dump());
  if (!resp) return WrapFail("exec create", resp.error());
  const std::string answer(TrimSpace(resp->body));
  // Both 200 and 201 count as created; the trimmed answer is reused in both error messages.
  if (resp->status != 200 && resp->status != 201) {
    return Failf("exec create: {}: {}", statusLine(resp->status), answer);
  }
  std::string id = idOf(resp->body);
  if (id.empty()) return Failf("exec create: bad response: {}", answer);
  // The ID goes into a request line written by hand: anything but the
  // hexadecimal IDs podman makes could smuggle in headers or a second request.
  if (!validExecID(id)) return Failf("exec create: bad exec id {}", Quote(id));

  // The start runs on a connection of its own because, after the upgrade, it carries the
  // terminal's bytes instead of HTTP.
  auto fd = dialUnix(socketPath);
  if (!fd) return WrapFail("dial socket", fd.error());
  // From here on, fail closes the new descriptor on every error path; after a successful return
  // the session owns it instead.
  auto fail = [&](Error e) {
    ::close(*fd);
    return std::unexpected(std::move(e));
  };

  const std::string_view body = kStartBody;
  // The request is written by hand so the connection can be kept after the 101 answer. Host is
  // required in HTTP/1.1 requests.
  std::string head = fmt::format(
      "POST {}exec/{}/start HTTP/1.1\r\n"
      "Host: d\r\n"
      "Content-Type: application/json\r\n"
      "Connection: Upgrade\r\n"
      "Upgrade: tcp\r\n"
      "Content-Length: {}\r\n"
      "\r\n",
      kApiPrefix, id, body.size());
  if (auto st = writeAll(*fd, head); !st) return fail(Error::Wrap("exec start", st.error()));
  if (auto st = writeAll(*fd, body); !st) return fail(Error::Wrap("exec start", st.error()));

  HeaderReader rd(*fd);
  auto status = rd.line();
  if (!status) return fail(Error::Wrap("exec start: reading status", status.error()));
  // Only codes of 400 or more fail. A 101, a 200 and an unreadable status line (code 0) all go on
  // to the headers.
  if (statusCode(*status) >= 400) {
    return fail(Error(fmt::format("exec start: {}", TrimSpace(*status))));
  }
  for (;;) {
    auto line = rd.line();
    if (!line) return fail(Error::Wrap("exec start: reading headers", line.error()));
    // The header block ends at an empty line, with or without a carriage return; bytes after it
    // stay in the reader's buffer for rest().
    if (*line == "\r\n" || *line == "\n") break;
  }

  // argv0 is the base name of the command's first word; runsArgv0 later compares it with what ps
  // shows for the exec's pid.
  return std::make_shared<ApiExecSession>(*fd, rd.rest(), id, opts.container, baseName(cmd[0]),
                                          shellEnv, socketPath, std::move(host));
}

ApiExecSession::ApiExecSession(int fd, std::string buffered, std::string execID,
                               std::string container, std::string argv0, std::string shellEnv,
                               const std::string& socketPath, ExecHost host)
    : fd_(fd),
      buffered_(std::move(buffered)),
      execID_(std::move(execID)),
      container_(std::move(container)),
      argv0_(std::move(argv0)),
      shellEnv_(std::move(shellEnv)),
      host_(std::move(host)),
      http_(socketPath, *host_.clock) {}

// The descriptor is released only here: a Read on another thread may still
// be inside read(2) when Close runs, and a closed number could be reused.
ApiExecSession::~ApiExecSession() { ::close(fd_); }

Result<std::size_t> ApiExecSession::Read(std::span<char> buf) {
  // Bytes that came with the headers are served first, in pieces as large as buf allows. Once
  // drained, the buffer is cleared and later calls read the descriptor.
  if (bufferedAt_ < buffered_.size()) {
    std::size_t n = std::min(buf.size(), buffered_.size() - bufferedAt_);
    std::memcpy(buf.data(), buffered_.data() + bufferedAt_, n);
    bufferedAt_ += n;
    if (bufferedAt_ == buffered_.size()) {
      buffered_.clear();
      bufferedAt_ = 0;
    }
    return n;
  }
  for (;;) {
    // closed_ is checked on every pass, so a read interrupted by a signal after Close returns the
    // closed error instead of retrying.
    if (closed_.load()) return Fail("use of closed network connection", ErrorKind::kEof);
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("read"));
    }
    // A zero-byte read, from the peer closing or from Close's shutdown, ends the stream as kEof.
    if (n == 0) return Fail("EOF", ErrorKind::kEof);
    return static_cast<std::size_t>(n);
  }
}

Result<std::size_t> ApiExecSession::Write(std::string_view data) {
  if (closed_.load()) return Fail("use of closed network connection", ErrorKind::kEof);
  if (auto st = writeAll(fd_, data); !st) return std::unexpected(st.error());
  return data.size();
}

quorl::Status ApiExecSession::Resize(std::int64_t columns, std::int64_t rows) {
  http::Query q;
  q.Set("h", std::to_string(rows));
  q.Set("w", std::to_string(columns));
  // The resize runs under the background context, not a caller's.
  auto resp =
      http_.Do(Context::Background(), "POST", "exec/" + http::PathEscape(execID_) + "/resize", q);
  if (!resp) return std::unexpected(resp.error());
  return Ok();
}

quorl::Status ApiExecSession::Close() {
  quorl::Status result = Ok();
  // exchange lets only the first Close shut the descriptor down. It uses shutdown rather than
  // close, which wakes a blocked Read while keeping the number reserved.
  if (closed_.exchange(true)) {
    result = Fail("use of closed network connection");
  } else if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) {
    result = std::unexpected(ErrnoError("close"));
  }
  reap(Context::WithTimeout(Context::Background(), kReapLimit));
  return result;
}

Result<http::ClientResponse> ApiExecSession::post(const ContextPtr& ctx, const std::string& path,
                                                  std::string body) {
  return http_.Do(ctx, "POST", path, {}, std::move(body));
}

bool ApiExecSession::runsArgv0(std::int64_t pid, const std::string& name) {
  if (name.empty()) return false;
  // With no runner set, the default is used; ps prints only the command line of that pid.
  hostexec::Runner& runner = host_.runner ? *host_.runner : hostexec::Default();
  auto out = runner.Output(Context::Background(), host_.psPath,
                           {"-o", "command=", "-p", std::to_string(pid)});
  if (!out.ok()) return false;
  auto fields = Fields(out.data);
  if (fields.empty()) return false;
  // Example: ps prints "-sh"; the dash is dropped and baseName gives "sh", matching argv0 "sh".
  // "/usr/sbin/nginx -g daemon" gives "nginx" and does not match.
  std::string_view prog = fields[0];
  if (prog.starts_with('-')) prog.remove_prefix(1);
  return baseName(prog) == name;
}

void ApiExecSession::reap(const ContextPtr& ctx) {
  // Inside the lambda, each early return skips only the process kill; the tag sweep after it still
  // runs.
  [&] {
    auto resp = http_.Do(ctx, "GET", "exec/" + http::PathEscape(execID_) + "/json");
    if (!resp) return;
    auto j = nlohmann::json::parse(resp->body, nullptr, false);
    if (!j.is_object()) return;
    auto running = j.find("Running");
    auto pidIt = j.find("Pid");
    // Only a running exec with an integer Pid is killed here; anything missing or malformed leaves
    // the work to the tag sweep.
    if (running == j.end() || !running->is_boolean() || !running->get<bool>()) return;
    if (pidIt == j.end() || !pidIt->is_number_integer()) return;
    const std::int64_t pid = pidIt->get<std::int64_t>();
    // Pids below 2 are skipped: kill(2) with 0 would signal the whole process group, and 1 is
    // init.
    if (pid < 2) return;

    if (runsArgv0(pid, argv0_)) {
      // host_.kill replaces kill(2) when set. A non-zero result falls through to the kill inside
      // the container.
      int rc = host_.kill ? host_.kill(pid, SIGKILL) : ::kill(static_cast<pid_t>(pid), SIGKILL);
      if (rc == 0) return;
    }
    // The number is not (or no longer) the shell's on this host, as seen
    // from here: let podman kill it inside the container instead.
    nlohmann::json helper = {{"Cmd", {"kill", "-9", std::to_string(pid)}}};
    // The helper exec is created, then started detached with the Id from its create answer; any
    // failure here is dropped.
    auto created = post(ctx, "containers/" + http::PathEscape(container_) + "/exec", helper.dump());
    if (!created) return;
    std::string id = idOf(created->body);
    if (id.empty()) return;
    (void)post(ctx, "exec/" + http::PathEscape(id) + "/start", "{\"Detach\":true}");
  }();
  // Last, host processes carrying this session's shell tag are reaped, whatever the steps above
  // did.
  engine::ReapShellByEnv(shellEnv_, "", host_.reap);
}

}  // namespace quorl::podman
