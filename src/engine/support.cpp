/*
 * Implements the shared engine helpers. HumanBytes scales by powers of 1000. CrashedInLog and
 * CrashReason scan a log line by line; CrashReason keeps the last error-looking line, prefers its
 * msg="..." text, replaces invalid UTF-8 with U+FFFD, then cuts it at a character boundary.
 * NewShellEnv draws 8 bytes from getrandom, and PidsWithEnv matches a tag against whole fields of
 * a process listing. Both regexes are compiled once, as function-local statics.
 */
#include "engine/support.h"

#include <sys/random.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text.h"

namespace quorl::engine {
namespace {

// The match is case-insensitive and can fall anywhere in the line, so "Errors:" or "panicked"
// count too.
const RE2& crashLinePattern() {
  static const RE2 re("(?i)(error|fatal|panic|exception)");
  return re;
}

const RE2& messagePattern() {
  // The capture takes escaped characters as pairs, so msg="a \"b\" c" captures a \"b\" c rather
  // than stopping at the first inner quote.
  static const RE2 re(R"re(msg="((?:[^"\\]|\\.)*)")re");
  return re;
}

// Length of the valid UTF-8 sequence starting at s[i], 0 when invalid.
std::size_t utf8SeqLen(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
  // 11110xxx gives 4; a stray continuation byte or 0xF8 and above gives 0.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1Fu) : n == 3 ? (b & 0x0Fu) : (b & 0x07u);
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) return 0;
    cp = (cp << 6) | (c & 0x3Fu);
  }
  // This rejects overlong forms (C0 80 decodes to 0 in two bytes), UTF-16 surrogates and anything
  // above U+10FFFF.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    return 0;
  }
  return n;
}

// s with every byte that is not part of valid UTF-8 replaced by U+FFFD, so the
// text is safe in JSON and state files.
std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8SeqLen(s, i);
    // Only one byte is replaced before scanning resumes, so E2 82 61 yields two U+FFFD and then
    // "a".
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

std::string HumanBytes(std::int64_t n) {
  // Negative values also land here: -5000 gives "-5000B".
  if (n < 1000) return fmt::format("{}B", n);
  static constexpr char kUnits[] = {'k', 'M', 'G', 'T', 'P', 'E'};
  std::int64_t div = 1000;
  int exp = 0;
  // The unit is chosen by integer division before rounding. For 1536000, 1536 >= 1000 moves on to
  // M, giving "1.5MB"; for 999999, 999 stays in k, giving "1000.0kB". For INT64_MAX, div stops at
  // 1e18 (E), so it never overflows.
  while (n / div >= 1000) {
    div *= 1000;
    ++exp;
  }
  return fmt::format("{:.1f}{}B", static_cast<double>(n) / static_cast<double>(div), kUnits[exp]);
}

bool CrashedInLog(std::string_view log) {
  for (const auto& line : Split(log, "\n")) {
    if (Contains(line, "] Service '") && Contains(line, "crashed") &&
        !Contains(line, "Signal: 15") && !Contains(line, "Signal: 2")) {
      return true;
    }
  }
  return false;
}

std::string CrashReason(std::string_view log) {
  std::string last;
  bool found = false;
  for (const auto& raw : Split(log, "\n")) {
    std::string_view line = TrimSpace(raw);
    // Supervisor lines are skipped, so they can never become the reason themselves.
    if (line.empty() || HasPrefix(line, "[s6]") || Contains(line, "] Service '")) continue;
    if (RE2::PartialMatch(line, crashLinePattern())) {
      last = std::string(line);
      found = true;
    }
  }
  if (!found) return "";
  std::string reason = last;
  std::string quoted;
  if (RE2::PartialMatch(last, messagePattern(), &quoted)) {
    reason = ReplaceAll(quoted, "\\\"", "\"");
  }
  // Sanitising happens before the cut, so the back-off below walks valid UTF-8.
  reason = validUtf8(reason);
  if (reason.size() > 200) {
    // Cut at most 199 bytes, backing off to the start of a character so the
    // result stays valid UTF-8.
    std::size_t cut = 199;
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
    // Byte 199 of "error " followed by two-byte characters is a continuation byte, so the cut
    // backs off to 198. The three-byte ellipsis keeps the result at 202 bytes at most.
    reason = reason.substr(0, cut) + "\xE2\x80\xA6";
  }
  return reason;
}

std::string NewShellEnv() {
  unsigned char buf[8];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, or fail, so the loop keeps asking until all 8
  // bytes are filled.
  while (got < sizeof buf) {
    ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string out = "QUORL_SHELL=";
  for (unsigned char b : buf) out += fmt::format("{:02x}", b);
  return out;
}

std::vector<std::int64_t> PidsWithEnv(std::string_view listing, std::string_view tag) {
  std::vector<std::int64_t> pids;
  // An empty tag always yields an empty list.
  if (tag.empty()) return pids;
  for (const auto& line : Split(listing, "\n")) {
    auto fields = Fields(line);
    if (fields.size() < 2) continue;
    const std::string& first = fields[0];
    // Only all-digit first fields count, and pids 0 and 1 are dropped after parsing.
    if (first.empty() || first.find_first_not_of("0123456789") != std::string::npos) continue;
    auto pid = ParseInt(first);
    if (!pid || *pid <= 1) continue;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      // The comparison is on whole fields, so a tag with a prefix or suffix does not match, and
      // the break keeps a tag repeated on one line to a single pid.
      if (fields[i] == tag) {
        pids.push_back(*pid);
        break;
      }
    }
  }
  return pids;
}

}  // namespace quorl::engine
