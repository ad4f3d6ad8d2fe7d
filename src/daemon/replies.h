// Small services that handlers of every area share: the one way to answer an
// error (httpError, replyErr), the relay of a long operation's plain-text
// stream (streamOutput, FlushWriter), the generated lines of an environment
// file (buildEnv), redaction of secrets in an environment text shown to the
// browser (redactSecrets), the refusal of system folders as app data
// locations (unsafeDataLocation) and symlink resolution (resolved).
// All are free of shared state and safe from any number of request threads.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "engine/backend.h"
#include "ops/op_stream.h"

namespace quorl::http {
class ResponseWriter;
}

namespace quorl::daemon {

// An error that carries the HTTP status to answer and its text. It travels
// inside Result/Status like any Error (also wrapped) and replyErr answers it
// with its own status and text.
Error httpError(int code, std::string msg);
template <typename... Args>
Error httpErrorf(int code, fmt::format_string<Args...> f, Args&&... args) {
  return httpError(code, fmt::format(f, std::forward<Args>(args)...));
}
// The status of the httpError that e is or wraps, or 0 when it carries none.
int httpStatusOf(const Error& e);

// The status and text replyErr answers for e.
std::pair<int, std::string> replyOf(const Error& e);

// Answers an error as plain text (status; "Content-Type: text/plain;
// charset=utf-8"; "X-Content-Type-Options: nosniff"; text and a newline):
// an httpError (also wrapped) with its own status and text; a wrapped "no such
// file" error (a stack directory that is not there) 404 "Stack not found";
// anything else 500 with the error's text. Write nothing after it.
void replyErr(http::ResponseWriter& w, const Error& e);

// Relays an operation stream to the client as "text/plain": status 200 sent
// and flushed at once, then reads of at most 1024 bytes, each written and
// flushed. A failed write (the client left) is ignored and the stream is still
// read to its end, so the operation is never stalled. Once ctx (the
// request's) has ended because its session was ended, nothing more reaches
// the client. Closes the stream.
void streamOutput(http::ResponseWriter& w, const ops::OpStream& stream,
                  const ContextPtr& ctx = nullptr);
inline void streamOutput(http::ResponseWriter& w, const engine::Stream& pipe,
                         const ContextPtr& ctx = nullptr) {
  streamOutput(w, pipe ? ops::fromPipe(pipe) : ops::OpStream(), ctx);
}

// A Writer over a response that flushes after every successful write and
// always reports success, so a copy into it continues after the client left.
class FlushWriter : public Writer {
 public:
  explicit FlushWriter(http::ResponseWriter& w) : w_(w) {}
  Status Write(std::string_view data) override;

 private:
  http::ResponseWriter& w_;
};

// The generated lines of an environment file: names in byte order, one
// "NAME=value\n" per non-empty value, values written as they are. A value or
// name holding a line break (which would smuggle in further variables), and a
// name that is empty or holds "=", is refused with a 400 httpError naming it.
Result<std::string> buildEnv(const std::map<std::string, std::string>& values);

// The environment text with secrets removed for display: a line whose key
// matches the secret-name pattern, or is in one of the secretSets, keeps only
// "KEY="; a URL password in any other value is cut out ("scheme://user:@host").
// Comments, blank lines and lines without "=" stay exactly as they were.
std::string redactSecrets(std::string_view text,
                          const std::vector<std::set<std::string>>& secretSets = {});

// Why path cannot be an app data location, or "" when it can: a system folder
// ("<path> is a system folder") or a folder holding the data root ("<path>
// holds quorl's own folder (<root>)"). Both the cleaned path and, when it
// exists, the path with its symbolic links resolved are tested, so a link to
// "/" is refused too.
std::string unsafeDataLocation(std::string_view path, std::string_view dataRoot);

// The path with every symbolic link resolved; the cleaned path when that
// fails (for example when it does not exist).
std::string resolved(std::string_view path);

}  // namespace quorl::daemon
