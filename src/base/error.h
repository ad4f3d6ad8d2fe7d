// Error values and Result<T>: expected failures travel as values, never as
// exceptions. An Error has a message (lower case, no final period), an optional
// kind that callers test, and an optional cause that wrapping keeps.
// Errors are immutable once made and safe to copy between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quorl {

enum class ErrorKind {
  kNone = 0,
  kNotFound,
  kAlreadyExists,
  kInUse,
  kInvalid,
  kCanceled,
  kDeadlineExceeded,
  kPermission,
  kConflict,
  kUnavailable,
  kTooLarge,
  kUnsupported,
  kIo,
  kEof,
};

// Name of a kind ("not found", ...), for logs and tests.
std::string_view KindName(ErrorKind kind);

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kNone)
      : message_(std::move(message)), kind_(kind) {}

  // Adds context in front: Wrap("parse compose", e) reads "parse compose: <e>".
  // The wrapped error stays reachable as cause() and its kind still tests true.
  static Error Wrap(std::string_view prefix, Error cause);
  // Like Wrap, but the new error also gets a kind of its own.
  static Error Wrap(std::string_view prefix, ErrorKind kind, Error cause);

  const std::string& message() const { return message_; }
  // The error's own kind, or else the first kind found along the cause chain.
  ErrorKind kind() const;
  // True when this error or any error it wraps has the kind.
  bool Is(ErrorKind kind) const;
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kNone;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kNone) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
template <typename... Args>
std::unexpected<Error> Failf(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...), kind));
}
inline std::unexpected<Error> WrapFail(std::string_view prefix, Error cause) {
  return std::unexpected<Error>(Error::Wrap(prefix, std::move(cause)));
}

// An Error made from errno (or the given code), with the prefix in front:
// ErrnoError("open /x") reads "open /x: No such file or directory" and has the
// matching kind (not found, permission, already exists, ...).
Error ErrnoError(std::string_view prefix, int code);
Error ErrnoError(std::string_view prefix);

inline Status Ok() { return {}; }

}  // namespace quorl

// Propagation helpers for functions returning Result/Status.
#define QUORL_CONCAT_INNER_(a, b) a##b
#define QUORL_CONCAT_(a, b) QUORL_CONCAT_INNER_(a, b)

#define QUORL_RETURN_IF_ERROR(expr)                                        \
  do {                                                                     \
    auto&& quorl_status_ = (expr);                                         \
    if (!quorl_status_) return std::unexpected(std::move(quorl_status_).error()); \
  } while (0)

#define QUORL_ASSIGN_OR_RETURN(lhs, expr)                                      \
  auto QUORL_CONCAT_(quorl_result_, __LINE__) = (expr);                        \
  if (!QUORL_CONCAT_(quorl_result_, __LINE__))                                 \
    return std::unexpected(std::move(QUORL_CONCAT_(quorl_result_, __LINE__)).error()); \
  lhs = std::move(*QUORL_CONCAT_(quorl_result_, __LINE__))

template <>
struct fmt::formatter<quorl::Error> : fmt::formatter<std::string_view> {
  auto format(const quorl::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
