#include "daemon/replies.h"

#include <re2/re2.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <string>

#include "auth/session_watch.h"
#include "base/system_folders.h"
#include "base/text.h"
#include "http/error.h"
#include "http/response.h"
#include "storage/locations.h"

namespace quorl::daemon {
namespace {

// An httpError is an Error whose kind encodes the status: kHttpKindBase plus
// the code, outside the range of the named kinds. Only this file makes and
// reads such kinds.
constexpr int kHttpKindBase = 0x10000;

const RE2& secretNamePattern() {
  static const RE2 re("(?i)pass|pwd|secret|token|key|credential|auth");
  return re;
}

const RE2& urlPasswordPattern() {
  static const RE2 re(R"(([a-zA-Z][a-zA-Z0-9+.-]*://[^:@/\s]+):([^@/\s]+)@)");
  return re;
}

}  // namespace

Error httpError(int code, std::string msg) {
  return Error(std::move(msg), static_cast<ErrorKind>(kHttpKindBase + code));
}

int httpStatusOf(const Error& e) {
  for (const Error* cur = &e; cur != nullptr; cur = cur->cause()) {
    int k = static_cast<int>(cur->kind());
    if (k > kHttpKindBase && k < kHttpKindBase + 1000) return k - kHttpKindBase;
  }
  return 0;
}

std::pair<int, std::string> replyOf(const Error& e) {
  // The httpError itself (not a wrapper around it) holds the text to show.
  for (const Error* cur = &e; cur != nullptr; cur = cur->cause()) {
    int k = static_cast<int>(cur->kind());
    if (k > kHttpKindBase && k < kHttpKindBase + 1000) {
      // kind() looks down the chain; make sure this node is the httpError.
      bool own = cur->cause() == nullptr || static_cast<int>(cur->cause()->kind()) != k;
      if (own) return {k - kHttpKindBase, cur->message()};
    }
  }
  if (e.Is(ErrorKind::kNotFound)) return {404, "Stack not found"};
  return {500, e.message()};
}

void replyErr(http::ResponseWriter& w, const Error& e) {
  auto [code, text] = replyOf(e);
  http::Error(w, text, code);
}

void streamOutput(http::ResponseWriter& w, const ops::OpStream& stream, const ContextPtr& ctx) {
  struct Closer {
    const ops::OpStream& s;
    ~Closer() {
      if (s) s->Close();
    }
  } closer{stream};
  w.headers().Set("Content-Type", "text/plain");
  w.WriteHeader(200);
  if (w.CanFlush()) (void)w.Flush();
  if (!stream) return;
  std::array<char, 1024> buf;
  for (;;) {
    auto n = stream->Read(buf);
    if (!n || *n == 0) break;
    // The client may have left (its writes then fail) or its session ended;
    // the operation's output is still read to its end so the operation is
    // never stalled on a full pipe. A daemon that is stopping still sends the
    // operation's last lines.
    if (ctx && auth::SessionEnded(*ctx)) continue;
    if (w.Write(std::string_view(buf.data(), *n))) (void)w.Flush();
  }
}

Status FlushWriter::Write(std::string_view data) {
  if (w_.Write(data) && w_.CanFlush()) (void)w_.Flush();
  return Ok();
}

Result<std::string> buildEnv(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [name, value] : values) {
    if (value.empty()) continue;
    if (name.empty() || name.find_first_of("=\r\n") != std::string::npos) {
      return Fail(httpErrorf(400, "invalid variable name {}", Quote(name)));
    }
    if (value.find_first_of("\r\n") != std::string::npos) {
      return Fail(httpErrorf(400, "the value of {} holds a line break -- use a single line", name));
    }
    out += name;
    out += '=';
    out += value;
    out += '\n';
  }
  return out;
}

std::string redactSecrets(std::string_view text,
                          const std::vector<std::set<std::string>>& secretSets) {
  std::vector<std::string> lines = Split(text, "\n");
  for (auto& line : lines) {
    std::string_view t = TrimSpace(line);
    if (t.empty() || t.starts_with('#')) continue;
    auto eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(TrimSpace(TrimPrefix(t.substr(0, eq), "export ")));
    std::string value(t.substr(eq + 1));
    bool secret = RE2::PartialMatch(key, secretNamePattern());
    for (const auto& set : secretSets) secret = secret || set.contains(key);
    if (secret) {
      line = key + "=";
      continue;
    }
    if (RE2::PartialMatch(value, urlPasswordPattern())) {
      RE2::GlobalReplace(&value, urlPasswordPattern(), "\\1:@");
      line = key + "=" + value;
    }
  }
  return Join(lines, "\n");
}

std::string resolved(std::string_view path) {
  std::string p(path);
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) != nullptr) return buf;
  return CleanPath(path);
}

std::string unsafeDataLocation(std::string_view path, std::string_view dataRoot) {
  return storage::UnsafeDataLocation(path, dataRoot);
}

}  // namespace quorl::daemon
