// Logging: one line per message on standard error, prefixed with the local
// date and time ("2026/12/12 07:00:00 "). Messages begin with their area and
// a colon ("auth: ..."). Safe from many threads; lines never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorl {

// Writes msg as one line (a final newline is added when missing).
void LogLine(std::string_view msg);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Sends whole lines (prefix included) to sink instead of standard error;
// an empty function restores standard error. For tests.
void SetLogSink(std::function<void(std::string_view)> sink);

// The "2026/12/12 07:00:00 " prefix for the current local time.
std::string LogPrefix();

}  // namespace quorl
