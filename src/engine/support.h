// Helpers both engines use: the decimal size text of the disk-usage tables,
// the readers of a crashing app's log, and the tag that marks every process an
// interactive terminal starts. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::engine {

// "%dB" below 1000 (negative values included), else one decimal and the unit
// k, M, G, T, P or E: 1000 -> "1.0kB", 1536000 -> "1.5MB", 999999 -> "1000.0kB".
std::string HumanBytes(std::int64_t n);

// True when a line of the log says that a supervised service crashed on its
// own ("] Service '" and "crashed", without "Signal: 15" or "Signal: 2").
bool CrashedInLog(std::string_view log);

// The most telling error line of a crashing app's log ("" when none): the last
// line matching error/fatal/panic/exception (lines starting "[s6]" and
// supervisor lines skipped), or the text of its msg="..." member. Reasons over
// 200 bytes are cut at a character boundary and end with "…"; the result is
// always valid UTF-8.
std::string CrashReason(std::string_view log);

// A fresh shell tag: "QUORL_SHELL=" and 16 lower-case hexadecimal digits from
// the system's random source. Put into the environment of a terminal's shell
// so every process it starts can be found again.
std::string NewShellEnv();

// The process IDs (above 1) of the lines of a "pid command env..." listing
// that carry the tag as a whole blank-separated field, in line order.
std::vector<std::int64_t> PidsWithEnv(std::string_view listing, std::string_view tag);

}  // namespace quorl::engine
