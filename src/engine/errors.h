// The shared errors of the engine contract. Each is an error kind, so callers
// recognise it also when it is wrapped inside another error:
//   if (err.Is(engine::kInUse)) ... answer 409
#pragma once

#include "base/error.h"

namespace quorl::engine {

// Kinds carried by the shared errors.
inline constexpr ErrorKind kInUse = ErrorKind::kInUse;               // "resource in use"
inline constexpr ErrorKind kNotSupported = ErrorKind::kUnsupported;  // "not supported on this host"
inline constexpr ErrorKind kUnavailable = ErrorKind::kUnavailable;   // "engine unavailable"

// A network or volume cannot be removed because containers still use it.
Error ErrInUse();
// The engine cannot perform the operation on this host.
Error ErrNotSupported();
// The engine is not registered on this host.
Error ErrUnavailable();

bool IsInUse(const Error& e);
bool IsNotSupported(const Error& e);
bool IsUnavailable(const Error& e);

}  // namespace quorl::engine
