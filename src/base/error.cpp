/*
 * Implements the error helpers: kind names for logs, wrapping that puts a prefix in front of a
 * cause while keeping the cause, chain walks that answer kind queries, and conversion of errno
 * codes into errors with a matching kind.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace quorl {

std::string_view KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNone: return "none";
    case ErrorKind::kNotFound: return "not found";
    case ErrorKind::kAlreadyExists: return "already exists";
    case ErrorKind::kInUse: return "in use";
    case ErrorKind::kInvalid: return "invalid";
    case ErrorKind::kCanceled: return "canceled";
    case ErrorKind::kDeadlineExceeded: return "deadline exceeded";
    case ErrorKind::kPermission: return "permission denied";
    case ErrorKind::kConflict: return "conflict";
    case ErrorKind::kUnavailable: return "unavailable";
    case ErrorKind::kTooLarge: return "too large";
    case ErrorKind::kUnsupported: return "unsupported";
    case ErrorKind::kIo: return "i/o";
    case ErrorKind::kEof: return "eof";
  }
  // Reached only for values outside the enum, such as one cast from an integer.
  return "unknown";
}

Error Error::Wrap(std::string_view prefix, Error cause) {
  return Wrap(prefix, ErrorKind::kNone, std::move(cause));
}

Error Error::Wrap(std::string_view prefix, ErrorKind kind, Error cause) {
  Error e;
  // Wrap("parse compose", Error("bad line")) gives "parse compose: bad line"; the extra 2 is the
  // ": " separator.
  e.message_.reserve(prefix.size() + 2 + cause.message_.size());
  e.message_.append(prefix);
  e.message_.append(": ");
  e.message_.append(cause.message_);
  e.kind_ = kind;
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

ErrorKind Error::kind() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // The first kind other than kNone wins, so an outer kind set by the three-argument Wrap hides
    // the inner one.
    if (e->kind_ != ErrorKind::kNone) return e->kind_;
  }
  return ErrorKind::kNone;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error ErrnoError(std::string_view prefix, int code) {
  ErrorKind kind = ErrorKind::kIo;
  switch (code) {
    case ENOENT: kind = ErrorKind::kNotFound; break;
    case EEXIST: kind = ErrorKind::kAlreadyExists; break;
    case EACCES:
    case EPERM: kind = ErrorKind::kPermission; break;
    case EBUSY: kind = ErrorKind::kInUse; break;
    case EINVAL: kind = ErrorKind::kInvalid; break;
    default: break;
  }
  std::string msg(prefix);
  // An empty prefix leaves only the system text, with no leading ": ".
  if (!msg.empty()) msg += ": ";
  msg += std::strerror(code);
  return Error(std::move(msg), kind);
}

Error ErrnoError(std::string_view prefix) { return ErrnoError(prefix, errno); }

}  // namespace quorl
