// Text helpers whose output people and other programs read: quoting, durations,
// RFC 3339 times, slash-separated path cleaning, glob matching and the small
// string operations every module needs. The formats follow the conventions of
// the texts the daemon prints ("1m0s", "\"a\\tb\"", "2026-12-12T07:00:00Z").
// All functions are pure and safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorl {

// ---- quoting -------------------------------------------------------------

// A double-quoted literal of s: \a \b \f \n \r \t \v \\ \" escaped, other
// control characters and bytes that are not valid UTF-8 as \xHH, non-printable
// runes as \uHHHH or \UHHHHHHHH; printable UTF-8 is kept as it is.
// Quote("a\tb") == "\"a\\tb\"".
std::string Quote(std::string_view s);

// ---- durations -----------------------------------------------------------

// The duration in the form "72h3m0.5s": hours and minutes only when non-zero
// above them, fractional seconds without trailing zeros, units below a second
// as "ms", "µs" or "ns" ("1.5ms"), "0s" for zero, a leading "-" when negative.
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses a duration such as "300ms", "-1.5h" or "2h45m" (units ns, us, µs, ms,
// s, m, h; "0" alone is allowed). Fails with kInvalid on anything else, the
// message reading `time: invalid duration "x"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// ---- times ---------------------------------------------------------------

using SysTime = std::chrono::system_clock::time_point;

// The time as RFC 3339 with fractional seconds trimmed of trailing zeros (none
// when whole): "2026-12-12T07:00:00.5Z". A zero offset prints "Z", any other
// offset prints "+hh:mm" / "-hh:mm" and the wall time at that offset.
std::string FormatRFC3339(SysTime t, std::chrono::seconds offset = std::chrono::seconds(0));

// The same in the host's local time zone at t.
std::string FormatRFC3339Local(SysTime t);

// Parses "2006-01-02T15:04:05[.frac](Z|±hh:mm)" (a lower-case "t" or "z" is
// accepted too). Fails with kInvalid naming the input.
Result<SysTime> ParseRFC3339(std::string_view s);

// Like ParseRFC3339, also giving the offset the text was written in.
Result<std::pair<SysTime, std::chrono::seconds>> ParseRFC3339WithOffset(std::string_view s);

// ---- slash-separated paths -------------------------------------------------

// The shortest lexically equal path: repeated slashes joined, "." elements
// dropped, ".." resolved against the element before it (and dropped at the
// root), no trailing slash; "" becomes ".". CleanPath("a//b/../c/") == "a/c".
std::string CleanPath(std::string_view p);

// Joins the non-empty elements with "/" and cleans the result; "" when every
// element is empty. JoinPath({"a", "", "../b"}) == "b".
std::string JoinPath(const std::vector<std::string_view>& elems);
template <typename... Parts>
std::string JoinPath(std::string_view a, std::string_view b, Parts&&... rest) {
  return JoinPath(std::vector<std::string_view>{a, b, std::string_view(rest)...});
}

// The last element after trailing slashes are removed: "a/b/" -> "b",
// "/" -> "/", "" -> ".".
std::string BaseName(std::string_view p);

// Everything but the last element, cleaned: "a/b" -> "a", "b" -> ".",
// "/b" -> "/".
std::string DirName(std::string_view p);

bool IsAbsPath(std::string_view p);

// Shell-style matching of the whole name: '*' any run of non-'/' characters,
// '?' one non-'/' character, "[a-z]" / "[^a-z]" classes, '\\' escapes.
// A malformed pattern fails with kInvalid ("syntax error in pattern").
Result<bool> GlobMatch(std::string_view pattern, std::string_view name);

// ---- strings ---------------------------------------------------------------

// Splits around every sep: Split("a,b,", ",") == {"a","b",""};
// Split("", ",") == {""}. An empty sep splits into single bytes.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// At most n parts (n < 0: no limit, n == 0: none); the last holds the rest.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
// Splits around runs of ASCII white space; no empty parts.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string Join(const std::vector<std::string_view>& parts, std::string_view sep);

// Removes leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);
// Removes leading and trailing bytes found in cutset.
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
// Removes the prefix/suffix once when present.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

inline bool HasPrefix(std::string_view s, std::string_view p) { return s.starts_with(p); }
inline bool HasSuffix(std::string_view s, std::string_view p) { return s.ends_with(p); }
inline bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}

// ASCII case mapping; other bytes are kept.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// Cuts s around the first sep: {before, after, found}; when not found,
// {s, "", false}.
struct CutResult {
  std::string_view before;
  std::string_view after;
  bool found = false;
};
CutResult Cut(std::string_view s, std::string_view sep);

// Replaces every non-overlapping old with new_text (old must not be empty).
std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view new_text);

// ---- numbers and booleans ----------------------------------------------------

// Parses a whole signed integer. base 0 reads the prefix ("0x", "0o", "0b",
// leading "0" for octal) and allows "_" between digits. Fails with kInvalid:
// "parse error" for bad syntax, "value out of range" when it does not fit.
Result<std::int64_t> ParseInt(std::string_view s, int base = 10);
Result<std::uint64_t> ParseUint(std::string_view s, int base = 10);
// Parses a floating-point number ("1.5", "1e3", "inf", "nan"); same errors.
Result<double> ParseFloat(std::string_view s);
// Accepts 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
Result<bool> ParseBool(std::string_view s);

}  // namespace quorl
