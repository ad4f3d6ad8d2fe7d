/*
 * Collects text helpers used across the code: string quoting with UTF-8 decoding, duration
 * formatting and parsing, RFC 3339 time formatting and parsing, slash-path cleaning and glob
 * matching, splitting and trimming, and number and boolean parsing. Case handling and whitespace
 * work on ASCII bytes only; UTF-8 is decoded only where decodeRune is called. Parse functions
 * return a Result whose errors carry ErrorKind::kInvalid.
 */
#include "base/text.h"

#include <fmt/format.h>
#include <time.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace quorl {
namespace {

// Also a valid rune, so callers tell a bad byte from a real replacement character by the width 1
// that comes with it.
constexpr char32_t kRuneError = 0xFFFD;

// Decodes one UTF-8 sequence at the front of s. Invalid or truncated input
// gives {kRuneError, 1}; empty input {kRuneError, 0}.
std::pair<char32_t, std::size_t> decodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t r;
  char32_t min;
  // The lead byte fixes the length; lead bytes C0 and C1 could only start overlong two-byte forms,
  // and those above F4 would exceed the largest code point. min rejects other overlong forms: E0
  // 80 80 decodes to 0, below 0x800.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  // A truncated sequence has width 1, so the caller skips only the lead byte and looks at the next
  // one again.
  if (s.size() < need) return {kRuneError, 1};
  for (std::size_t i = 1; i < need; i++) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // Surrogate halves and values above the largest code point are invalid even when well formed.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, need};
}

// Whether a rune above ASCII prints as a visible character. Separators other
// than the ASCII space, format characters, private use and non-characters do
// not; the rest of the assigned planes are taken as printable.
bool isPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1) return false;  // C1 controls and no-break space
  if (r == 0xAD || r == 0x61C || (r >= 0x600 && r <= 0x605) || r == 0x6DD || r == 0x70F ||
      r == 0x1680 || r == 0x180E)
    return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000)
    return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if ((r >= 0xFDD0 && r <= 0xFDEF) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  // Matches the last two code points of every plane, such as 0xFFFE, 0xFFFF, 0x1FFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r == 0x110BD || r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F)) return false;
  // Everything in planes 15 and 16, the supplementary private use planes, is treated as not
  // printable.
  if (r >= 0xF0000) return false;
  return true;
}

// Expects a valid rune no larger than 0x10FFFF; Quote passes only runes from decodeRune.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

// ---- quoting -------------------------------------------------------------

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto [r, width] = decodeRune(s);
    // An undecodable byte is escaped by itself, one byte at a time: a lone 0xFF becomes \xff, and
    // the next byte is decoded afresh.
    if (width == 1 && r == kRuneError) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(width);
    // Named escapes, backslash and the quote are handled before the printability check.
    switch (r) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (isPrintRune(r)) {
      appendRune(out, r);
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out += '"';
  return out;
}

// ---- durations -----------------------------------------------------------

namespace {

// Writes the fraction of v with prec digits in front of *w (building the text
// backwards), dropping trailing zeros; returns v without those digits.
std::uint64_t fmtFrac(std::string& rev, std::uint64_t v, int prec) {
  // print turns on at the first nonzero digit from the right, which drops trailing zeros: v=1500
  // with prec 3 writes "5." (reversed) and returns 1, and the text becomes "1.5".
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void fmtInt(std::string& rev, std::uint64_t v) {
  // Zero still writes one digit, so "0.5s" keeps its leading 0.
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  // Negation in unsigned arithmetic also works for the minimum int64, whose magnitude 2^63 fits in
  // uint64.
  if (neg) u = ~u + 1;
  std::string rev;  // built from the end
  constexpr std::uint64_t kSecond = 1000000000;
  // Below one second the unit is chosen by size: 1500000ns takes the millisecond branch with prec
  // 6 and gives "1.5ms".
  if (u < kSecond) {
    int prec;
    rev += 's';
    if (u < 1000) {
      prec = 0;
      rev += 'n';
    } else if (u < 1000000) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ", reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = fmtFrac(rev, u, prec);
    fmtInt(rev, u);
  } else {
    // From one second up: seconds with at most nine fraction digits, then minutes and hours as
    // needed. 90s gives "1m30s"; exactly one hour gives "1h0m0s", since zero minutes and seconds
    // are still written.
    rev += 's';
    u = fmtFrac(rev, u, 9);
    fmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      fmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        fmtInt(rev, u);
      }
    }
  }
  // Added last, so it ends up at the front after the reversal.
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(orig), ErrorKind::kInvalid); };
  std::string_view s = orig;
  bool neg = false;
  // At most one sign is taken; a second sign fails the digit check below.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", signed or not, is the only number allowed without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  // Magnitudes up to 2^63 are accepted so that the minimum int64 can be reached with a minus sign;
  // positive totals are cut to 2^63-1 at the end.
  constexpr std::uint64_t kLimit = std::uint64_t(1) << 63;
  std::uint64_t total = 0;
  while (!s.empty()) {
    // Each pass reads one number and its unit and adds it to total: "1m30s" adds 60e9 and then
    // 30e9.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Whole part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // Tested before multiplying, so v*10 cannot wrap.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      i = 0;
      // Fraction digits that no longer fit are skipped, not refused; scale counts only the digits
      // kept in f.
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // A digit is needed on at least one side of the dot: "." fails, while ".5s" and "5.s" are
    // accepted.
    if (!pre && !post) return invalid();
    // Unit.
    i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) i++;
    // The unit is the run of characters up to the next digit or dot, so "5" or "1s5" lacks a unit.
    if (i == 0) return Fail("time: missing unit in duration " + Quote(orig), ErrorKind::kInvalid);
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") {
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = 1000000000;
    } else if (u == "m") {
      unit = 60ull * 1000000000;
    } else if (u == "h") {
      unit = 3600ull * 1000000000;
    } else {
      return Fail("time: unknown unit " + Quote(u) + " in duration " + Quote(orig),
                  ErrorKind::kInvalid);
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction is scaled in floating point as f/scale units: "1.5m" has v=60e9, f=5 and
      // scale=10, and adds 5*(60e9/10)=30e9, giving 90s.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // The negative result is formed in unsigned arithmetic, which allows exactly -2^63.
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(~total + 1));
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

// ---- times ---------------------------------------------------------------

std::string FormatRFC3339(SysTime t, std::chrono::seconds offset) {
  using namespace std::chrono;
  // The offset is added to the UTC instant so that the calendar fields below are the wall time at
  // that offset.
  auto ns = time_point_cast<nanoseconds>(t) + offset;
  // floor instead of truncation gives the right day, and a non-negative time of day, for instants
  // before 1970.
  auto day = floor<days>(ns);
  year_month_day ymd(day);
  auto tod = ns - day;  // within [0, 24h)
  auto secs = duration_cast<seconds>(tod);
  long long frac = (tod - secs).count();
  long long s = secs.count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), s / 3600, (s / 60) % 60, s % 60);
  if (frac != 0) {
    // The fraction is padded to nine digits and its trailing zeros removed: 500000000 ns prints as
    // ".5".
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  long long off = offset.count();
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // Printed as ±hh:mm; any seconds in the offset are left out.
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

// The local offset comes from tm_gmtoff for that very instant, so the offset in effect at t is
// used; if localtime_r fails, the offset stays 0 and the result ends in Z.
std::string FormatRFC3339Local(SysTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  long gmtoff = 0;
  if (localtime_r(&secs, &tm) != nullptr) gmtoff = tm.tm_gmtoff;
  return FormatRFC3339(t, std::chrono::seconds(gmtoff));
}

Result<std::pair<SysTime, std::chrono::seconds>> ParseRFC3339WithOffset(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] {
    return Failf(ErrorKind::kInvalid, "parsing time {} as RFC 3339: invalid format", Quote(s));
  };
  // Reads exactly n decimal digits at pos, refusing a field that runs past the end or holds a
  // non-digit.
  auto digits = [&](std::size_t pos, std::size_t n, int& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (std::size_t i = pos; i < pos + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int yr, mo, dy, hh, mi, ss;
  // The length test comes before any fixed index past the year, so a short string is rejected
  // before s[4] is read; the shortest accepted form, "YYYY-MM-DDTHH:MM:SSZ", has 20 characters.
  if (!digits(0, 4, yr) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, dy) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, hh) || s[13] != ':' ||
      !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, ss))
    return bad();
  std::size_t pos = 19;
  long long frac = 0;
  // s[19] exists because the size is at least 20.
  if (s[pos] == '.' || s[pos] == ',') {
    pos++;
    std::size_t start = pos;
    // At most nine digits are kept, as nanoseconds, and further digits are read but ignored;
    // shorter fractions are padded, so ".5" gives 500000000.
    int scale = 9;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        frac = frac * 10 + (s[pos] - '0');
        scale--;
      }
      pos++;
    }
    if (pos == start) return bad();
    while (scale-- > 0) frac *= 10;
  }
  // A zone is required, either Z or an offset.
  if (pos >= s.size()) return bad();
  long long off = 0;
  if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    off = 0;
  } else if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || !digits(pos + 4, 2, om) || oh > 23 || om > 59) return bad();
    off = oh * 3600LL + om * 60LL;
    if (s[pos] == '-') off = -off;
  } else {
    return bad();
  }
  year_month_day ymd{year(yr), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(dy))};
  // ok() rejects dates such as 02-30, and a leap second 60 is refused by ss > 59.
  if (!ymd.ok() || hh > 23 || mi > 59 || ss > 59)
    return Failf(ErrorKind::kInvalid, "parsing time {}: value out of range", Quote(s));
  auto local = sys_days(ymd) + hours(hh) + minutes(mi) + seconds(ss) + nanoseconds(frac);
  // Subtracting the offset turns wall time into UTC: 12:00+02:00 becomes 10:00Z.
  SysTime t = time_point_cast<SysTime::duration>(local - seconds(off));
  return std::pair<SysTime, seconds>(t, seconds(off));
}

Result<SysTime> ParseRFC3339(std::string_view s) {
  // Drops the offset and keeps only the instant.
  QUORL_ASSIGN_OR_RETURN(auto parsed, ParseRFC3339WithOffset(s));
  return parsed.first;
}

// ---- paths ---------------------------------------------------------------

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  // r is the read index; dotdot is the length of out that ".." may not back up past, which is the
  // root slash or leading ".." elements.
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Removes the last element: "a/b/.." becomes "a".
      if (out.size() > dotdot) {
        // Back up to the previous slash.
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes before each element, except right after the root slash or at the start of
      // a relative path.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; r++) out += path[r];
    }
  }
  // Everything cancelled: "a/.." gives ".".
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(const std::vector<std::string_view>& elems) {
  std::string joined;
  bool any = false;
  for (auto e : elems) {
    // Empty elements are skipped, and all-empty input gives "" instead of "."; otherwise the join
    // is cleaned: {"a", "", "../b"} gives "b".
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

std::string BaseName(std::string_view p) {
  // Trailing slashes are removed first, so "a/b/" gives "b"; a path made only of slashes gives
  // "/".
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  auto i = p.rfind('/');
  if (i != std::string_view::npos) p.remove_prefix(i + 1);
  if (p.empty()) return "/";
  return std::string(p);
}

std::string DirName(std::string_view p) {
  auto i = p.rfind('/');
  // Keeps everything up to and including the last slash and cleans it: "a/b" gives "a", "b" gives
  // ".", and "/x" gives "/".
  std::string_view dir = i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1);
  return CleanPath(dir);
}

bool IsAbsPath(std::string_view p) { return !p.empty() && p[0] == '/'; }

namespace {

Error badPattern() { return Error("syntax error in pattern", ErrorKind::kInvalid); }

// star is true when one or more stars came before the chunk; chunk runs up to the next star
// outside brackets, and rest is everything from that star on.
struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

Chunk scanChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool inrange = false;
  std::size_t i = 0;
  for (; i < pattern.size(); i++) {
    char ch = pattern[i];
    // An escaped character is skipped, so "\*" stays inside the chunk.
    if (ch == '\\') {
      if (i + 1 < pattern.size()) i++;
    } else if (ch == '[') {
      inrange = true;
    } else if (ch == ']') {
      inrange = false;
    } else if (ch == '*' && !inrange) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// Reads one possibly escaped character of a class.
Result<char32_t> getEsc(std::string_view& chunk) {
  // A '-' or ']' cannot start a class item here.
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return Fail(badPattern());
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return Fail(badPattern());
  }
  auto [r, n] = decodeRune(chunk);
  chunk.remove_prefix(n);
  // A class must still have characters left after an item, at least its closing ']', so running
  // out means the pattern is malformed.
  if ((r == kRuneError && n == 1) || chunk.empty()) return Fail(badPattern());
  return r;
}

// Matches chunk at the front of s; on success gives the rest of s.
struct ChunkMatch {
  std::string_view rest;
  bool ok = false;
};

Result<ChunkMatch> matchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  // After a mismatch the loop keeps walking the chunk with failed set, so that a syntax error
  // later in the chunk is still reported.
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto [rr, n] = decodeRune(s);
          r = rr;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          // ']' closes the class only after at least one item; right after '[' or '[^' it reaches
          // getEsc, which rejects it.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          QUORL_ASSIGN_OR_RETURN(char32_t lo, getEsc(chunk));
          char32_t hi = lo;
          // chunk is not empty here, because getEsc fails when nothing follows the item.
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            QUORL_ASSIGN_OR_RETURN(hi, getEsc(chunk));
          }
          if (lo <= r && r <= hi) match = true;
          nrange++;
        }
        // Fails when a plain class has no matching item or a negated class has one.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          // '?' never matches a slash.
          if (s[0] == '/') failed = true;
          auto [rr, n] = decodeRune(s);
          (void)rr;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return Fail(badPattern());
        [[fallthrough]];
      default:
        if (!failed) {
          // Literal characters are compared byte by byte.
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkMatch{};
  return ChunkMatch{s, true};
}

}  // namespace

Result<bool> GlobMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = scanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star matches the rest unless it holds a slash.
      return name.find('/') == std::string_view::npos;
    }
    // The chunk is tried first at the front of name; when it is the last chunk it must use up all
    // of name.
    auto m = matchChunk(c.chunk, name);
    if (m && m->ok && (m->rest.empty() || !pattern.empty())) {
      name = m->rest;
      continue;
    }
    if (!m) return Fail(m.error());
    bool advanced = false;
    if (c.star) {
      // Try the chunk after skipping i+1 bytes; a star never skips a slash.
      for (std::size_t i = 0; i < name.size() && name[i] != '/'; i++) {
        auto m2 = matchChunk(c.chunk, name.substr(i + 1));
        if (m2 && m2->ok) {
          // The last chunk must end at the end of name, so the search goes on to later starts.
          if (pattern.empty() && !m2->rest.empty()) continue;
          name = m2->rest;
          advanced = true;
          break;
        }
        if (!m2) return Fail(m2.error());
      }
    }
    if (advanced) continue;
    // No match: still report a malformed remainder of the pattern.
    while (!pattern.empty()) {
      Chunk rest = scanChunk(pattern);
      pattern = rest.rest;
      auto m3 = matchChunk(rest.chunk, "");
      if (!m3) return Fail(m3.error());
    }
    return false;
  }
  // The whole pattern matched, so the name must be used up as well.
  return name.empty();
}

// ---- strings ---------------------------------------------------------------

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  // n=0 gives no pieces, a negative n splits at every separator, and a positive n gives at most n
  // pieces, the last holding the rest: SplitN("a,b,c", ",", 2) gives {"a", "b,c"}.
  if (n == 0) return out;
  // An empty separator splits into single bytes, not runes.
  if (sep.empty()) {
    for (std::size_t i = 0; i < s.size(); i++) {
      if (n > 0 && static_cast<int>(out.size()) == n - 1) {
        out.emplace_back(s.substr(i));
        return out;
      }
      out.emplace_back(s.substr(i, 1));
    }
    return out;
  }
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    auto i = s.find(sep);
    if (i == std::string_view::npos) break;
    out.emplace_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
  // The remainder is always appended, so splitting "" gives {""}.
  out.emplace_back(s);
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  return SplitN(s, sep, -1);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) i++;
    std::size_t start = i;
    while (i < s.size() && !isSpace(s[i])) i++;
    // Runs of ASCII whitespace separate fields; leading, trailing or repeated whitespace gives no
    // empty fields.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

template <typename T>
static std::string joinImpl(const std::vector<T>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  return joinImpl(parts, sep);
}
std::string Join(const std::vector<std::string_view>& parts, std::string_view sep) {
  return joinImpl(parts, sep);
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // ASCII letters only; other bytes, including UTF-8, are unchanged.
  for (auto& c : out) c = lowerAscii(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folds ASCII case only; strings of different byte length are never equal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

CutResult Cut(std::string_view s, std::string_view sep) {
  auto i = s.find(sep);
  // When sep is absent, the whole of s is the part before it.
  if (i == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, i), s.substr(i + sep.size()), true};
}

std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view new_text) {
  // An empty old string returns s unchanged, not one copy of new_text between every byte.
  if (old.empty()) return std::string(s);
  std::string out;
  while (true) {
    auto i = s.find(old);
    if (i == std::string_view::npos) break;
    out += s.substr(0, i);
    out += new_text;
    s.remove_prefix(i + old.size());
  }
  out += s;
  return out;
}

// ---- numbers ---------------------------------------------------------------

namespace {

Error parseError() { return Error("parse error", ErrorKind::kInvalid); }
Error rangeError() { return Error("value out of range", ErrorKind::kInvalid); }

// Underscores may only separate digits (or follow a base prefix).
bool underscoreOK(std::string_view s) {
  // saw holds the class of the last character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore and '!' for anything else. "1_000" and "0x_1f" pass; "_1", "1__0" and
  // "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lowerAscii(s[1]) == 'b' || lowerAscii(s[1]) == 'o' || lowerAscii(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = lowerAscii(s[i]);
    // Hex letters count as digits only after a 0x prefix.
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<std::uint64_t> ParseUint(std::string_view s, int base) {
  if (s.empty()) return Fail(parseError());
  std::string_view orig = s;
  bool base0 = base == 0;
  // Base 0 takes the base from the prefix (0b, 0o, 0x, or a bare leading 0 for octal), and only
  // then are underscores allowed: "0x10" gives 16 and "017" gives 15.
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // Requires a third character, so "0x" alone takes the octal branch, and 'x' then fails as a
      // digit of value 33.
      if (s.size() >= 3 && lowerAscii(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lowerAscii(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lowerAscii(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  if (base < 2 || base > 36) return Fail("invalid base", ErrorKind::kInvalid);
  bool underscores = false;
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    int d;
    char lc = lowerAscii(c);
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lc >= 'a' && lc <= 'z') {
      d = lc - 'a' + 10;
    } else {
      return Fail(parseError());
    }
    if (d >= base) return Fail(parseError());
    // On overflow the scan goes on, so a later bad digit still gives a parse error; otherwise
    // "99999999999999999999" gives the range error.
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) /
                static_cast<unsigned>(base)) {
      overflow = true;
      continue;
    }
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  // Underscore placement is checked on the original text, prefix included.
  if (underscores && !underscoreOK(orig)) return Fail(parseError());
  if (overflow) return Fail(rangeError());
  return v;
}

Result<std::int64_t> ParseInt(std::string_view s, int base) {
  if (s.empty()) return Fail(parseError());
  bool neg = false;
  std::string_view body = s;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    body.remove_prefix(1);
  }
  auto u = ParseUint(body, base);
  if (!u) return Fail(u.error());
  constexpr std::uint64_t kCutoff = std::uint64_t(1) << 63;
  // A positive value may reach 2^63-1, a negative magnitude 2^63, so "-9223372036854775808" is
  // accepted.
  if (!neg && *u >= kCutoff) return Fail(rangeError());
  if (neg && *u > kCutoff) return Fail(rangeError());
  // Negation in unsigned arithmetic, which also forms -2^63.
  if (neg) return static_cast<std::int64_t>(~*u + 1);
  return static_cast<std::int64_t>(*u);
}

Result<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // The sign is removed here because std::from_chars does not accept a leading '+'; a second sign
  // is refused.
  if (body.empty() || body[0] == '+' || body[0] == '-') return Fail(parseError());
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail(rangeError());
  // The whole body must be consumed: "1.5x" fails.
  if (ec != std::errc() || ptr != body.data() + body.size()) return Fail(parseError());
  return neg ? -v : v;
}

Result<bool> ParseBool(std::string_view s) {
  // Only these exact spellings are accepted; "yes" or "TRUE " give a parse error.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return Fail(parseError());
}

}  // namespace quorl
