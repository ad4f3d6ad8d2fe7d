/*
 * Builds the three shared engine errors, each with a fixed message and its kind, and tests an
 * error for a kind through Error::Is.
 */
#include "engine/errors.h"

namespace quorl::engine {

Error ErrInUse() { return Error("resource in use", kInUse); }
Error ErrNotSupported() { return Error("not supported on this host", kNotSupported); }
Error ErrUnavailable() { return Error("engine unavailable", kUnavailable); }

bool IsInUse(const Error& e) { return e.Is(kInUse); }
bool IsNotSupported(const Error& e) { return e.Is(kNotSupported); }
bool IsUnavailable(const Error& e) { return e.Is(kUnavailable); }

}  // namespace quorl::engine
