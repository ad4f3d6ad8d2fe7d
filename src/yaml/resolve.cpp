/*
 * Decides how a plain YAML scalar would be typed by a reader, and whether a text may be written
 * plain or single-quoted. Resolve12 and Resolve11 first filter on the first character with
 * maybeTyped, then try null, bool, int and float (under 1.1 also merge, value and timestamp) in a
 * fixed order, each grammar walked with the Cur cursor. AmbiguousAsPlain flags a text when either
 * version gives anything but !!str. PlainSafe rejects indicator and ':' or '#' placements and ends
 * with Printable, which, like ValidUtf8, decodes multi-byte characters through utf8Len. Every
 * function here is pure and shares no state.
 */
#include "yaml/resolve.h"

#include <array>

namespace quorl::yaml {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Exact, case-sensitive match against each word in turn; the lists spell out each accepted
// capitalisation, so "nUll" matches none of them.
bool isOneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (s == w) return true;
  }
  return false;
}

// A small cursor over the text for the number grammars below.
struct Cur {
  std::string_view s;
  // Read position; peek yields '\0' once it reaches the end, so eat and sign do nothing there.
  std::size_t i = 0;
  bool end() const { return i >= s.size(); }
  char peek() const { return end() ? '\0' : s[i]; }
  bool eat(char c) {
    if (peek() == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Skips at most one sign, so in "+-1" the second sign is left for the digit run, which rejects
  // it.
  void sign() {
    if (peek() == '+' || peek() == '-') ++i;
  }
  // Consumes characters matching pred; returns how many.
  template <typename P>
  std::size_t run(P pred) {
    std::size_t n = 0;
    while (!end() && pred(s[i])) {
      ++i;
      ++n;
    }
    return n;
  }
};

// The empty text counts as null too, as a key with no value reads.
bool isNull(std::string_view s) { return s.empty() || isOneOf(s, {"~", "null", "Null", "NULL"}); }
bool isInf(std::string_view s) {
  // Infinity may be signed ("-.inf"); NaN below may not.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return isOneOf(s, {".inf", ".Inf", ".INF"});
}
bool isNan(std::string_view s) { return isOneOf(s, {".nan", ".NaN", ".NAN"}); }

// YAML 1.2 core: [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+ (and 0b, which
// common readers accept).
bool isInt12(std::string_view s) {
  Cur c{s};
  c.sign();
  // The prefix is looked for after the sign: for "-0x1F" the sign moves i to 1, kind is 'x' and
  // the hex run starts at 3.
  if (c.s.substr(c.i, 2) == "0o" || c.s.substr(c.i, 2) == "0x" || c.s.substr(c.i, 2) == "0b") {
    char kind = c.s[c.i + 1];
    c.i += 2;
    std::size_t n = c.run([&](char ch) {
      return kind == 'x'   ? isHex(ch)
             : kind == 'o' ? (ch >= '0' && ch <= '7')
                           : (ch == '0' || ch == '1');
    });
    // A bare prefix such as "0x" runs no digits and is rejected.
    return n > 0 && c.end();
  }
  // Otherwise decimal digits to the end, so "0755" is an integer here and must be quoted to stay a
  // string.
  return c.run(isDigit) > 0 && c.end();
}

// YAML 1.2 core: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isFloat12(std::string_view s) {
  if (isInf(s) || isNan(s)) return true;
  Cur c{s};
  c.sign();
  // Leading-dot form: ".5" passes, "." alone does not.
  if (c.eat('.')) {
    if (c.run(isDigit) == 0) return false;
  } else {
    if (c.run(isDigit) == 0) return false;
    // Digits then an optional fraction that may be empty, so "1." is a float.
    if (c.eat('.')) c.run(isDigit);
  }
  // An exponent needs digits: "1e" fails, "1e5" passes.
  if (c.eat('e') || c.eat('E')) {
    c.sign();
    if (c.run(isDigit) == 0) return false;
  }
  return c.end();
}

bool isUnderDigit(char ch) { return isDigit(ch) || ch == '_'; }

// (:[0-5]?[0-9])+ starting at the cursor; true when at least one group.
bool sexagesimalTail(Cur& c) {
  int groups = 0;
  while (c.peek() == ':') {
    std::size_t save = c.i;
    ++c.i;
    std::size_t n = c.run(isDigit);
    // s[c.i - 2] is the first of two digits, so groups above 59 stop the scan: in "53:53" the
    // group passes ('5' is not above '5'); in "80:80" '8' is, the cursor returns to the colon and
    // no group counts.
    if (n == 0 || n > 2 || (n == 2 && c.s[c.i - 2] > '5')) {
      c.i = save;
      break;
    }
    ++groups;
  }
  return groups > 0;
}

// YAML 1.1 int: [-+]?0b[0-1_]+ | [-+]?0[0-7_]+ | [-+]?(0|[1-9][0-9_]*)
//             | [-+]?0x[0-9a-fA-F_]+ | [-+]?[1-9][0-9_]*(:[0-5]?[0-9])+
bool isInt11(std::string_view s) {
  Cur c{s};
  c.sign();
  // A lone sign is not a number.
  if (c.end()) return false;
  if (c.peek() == '0') {
    ++c.i;
    // "0" by itself is an integer.
    if (c.end()) return true;
    if (c.eat('b'))
      return c.run([](char ch) { return ch == '0' || ch == '1' || ch == '_'; }) > 0 && c.end();
    if (c.eat('x')) return c.run([](char ch) { return isHex(ch) || ch == '_'; }) > 0 && c.end();
    // After a leading 0 only octal digits or '_' may follow: "0755" passes, "09" fails here and in
    // isFloat11, so it is a string under 1.1.
    return c.run([](char ch) { return (ch >= '0' && ch <= '7') || ch == '_'; }) > 0 && c.end();
  }
  if (!isDigit(c.peek())) return false;
  // Decimal with underscores, e.g. "1_000"; anything left must be a base-60 tail such as
  // "190:20:30".
  c.run(isUnderDigit);
  if (c.end()) return true;
  return sexagesimalTail(c) && c.end();
}

// YAML 1.1 float:
//   [-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+][0-9]+)?   (the digits before the dot
//   may be absent in YAML 1.1's own pattern; readers differ, so both count)
// | [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
// | [-+]?\.(inf|Inf|INF) | \.(nan|NaN|NAN)
bool isFloat11(std::string_view s) {
  if (isInf(s) || isNan(s)) return true;
  Cur c{s};
  c.sign();
  std::size_t lead = 0;
  if (isDigit(c.peek())) lead = c.run(isUnderDigit);
  // A base-60 float needs its tail and then a dot: "190:20:30.15" passes, "80:80" fails.
  if (lead > 0 && c.peek() == ':') {
    if (!sexagesimalTail(c) || !c.eat('.')) return false;
    c.run(isUnderDigit);
    return c.end();
  }
  if (!c.eat('.')) return false;
  std::size_t frac = c.run(isUnderDigit);
  // Rejects a lone "." while "1." and ".5" pass.
  if (lead == 0 && frac == 0) return false;
  if (c.eat('e') || c.eat('E')) {
    if (!(c.eat('+') || c.eat('-'))) c.sign();
    if (c.run(isDigit) == 0) return false;
  }
  return c.end();
}

// YAML 1.1 timestamp: a date (YYYY-MM-DD) or a date with a time. Any text
// starting with a date followed by its end, "T", "t" or a blank counts, which
// covers every timestamp form and errs towards quoting.
bool isTimestamp11(std::string_view s) {
  Cur c{s};
  // Only the date shape is checked, with one- or two-digit month and day; "2001-12-14" ends there,
  // and "2001-12-14t21:59" passes on its 't' without the time being read.
  if (c.run(isDigit) != 4 || !c.eat('-')) return false;
  std::size_t m = c.run(isDigit);
  if (m < 1 || m > 2 || !c.eat('-')) return false;
  std::size_t d = c.run(isDigit);
  if (d < 1 || d > 2) return false;
  if (c.end()) return true;
  char ch = c.peek();
  return ch == 'T' || ch == 't' || ch == ' ' || ch == '\t';
}

bool isBool11(std::string_view s) {
  return isOneOf(
      s, {"y",    "Y",    "yes",   "Yes",   "YES",   "n",  "N",  "no", "No",  "NO",  "true",
          "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"});
}

}  // namespace

// Only texts starting with one of these can read as something other than a
// string, under either version.
static bool maybeTyped(char f) {
  // '<' and '=' cover the YAML 1.1 "<<" and "=" words, 'o' and 'O' cover on and off.
  switch (f) {
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
    case '+':
    case '-':
    case '.':
    case '~':
    case 'n':
    case 'N':
    case 'y':
    case 'Y':
    case 't':
    case 'T':
    case 'f':
    case 'F':
    case 'o':
    case 'O':
    case '<':
    case '=':
      return true;
    default:
      return false;
  }
}

std::string_view Resolve12(std::string_view s) {
  // An empty plain scalar reads as null.
  if (s.empty()) return "!!null";
  if (!maybeTyped(s[0])) return "!!str";
  if (isNull(s)) return "!!null";
  // Every 1.2 null and bool word has at most five characters, so a longer text can only be typed
  // as a number, and numbers start with a digit, sign or dot.
  if (s.size() > 5) {
    // Fast path: a long text that is not a number is a string.
    char f = s[0];
    if (!(isDigit(f) || f == '+' || f == '-' || f == '.')) return "!!str";
  }
  // Only the true/false spellings are booleans under 1.2; "yes" falls through to !!str.
  if (isOneOf(s, {"true", "True", "TRUE", "false", "False", "FALSE"})) return "!!bool";
  if (isInt12(s)) return "!!int";
  if (isFloat12(s)) return "!!float";
  return "!!str";
}

std::string_view Resolve11(std::string_view s) {
  if (s.empty()) return "!!null";
  if (!maybeTyped(s[0])) return "!!str";
  if (isNull(s)) return "!!null";
  // The merge key is checked before booleans and numbers because '<' passes maybeTyped.
  if (s == "<<") return "!!merge";
  if (s == "=") return "!!value";
  if (isBool11(s)) return "!!bool";
  char f = s[0];
  // After booleans only numbers and timestamps remain, each starting with a digit, sign or dot.
  if (!(isDigit(f) || f == '+' || f == '-' || f == '.')) return "!!str";
  if (isInt11(s)) return "!!int";
  if (isFloat11(s)) return "!!float";
  // Tried last: "2001-12-14" fails isInt11 at the first '-' and isFloat11 at the missing dot.
  if (isTimestamp11(s)) return "!!timestamp";
  return "!!str";
}

// The empty text resolves to null under both versions, so it is ambiguous.
bool AmbiguousAsPlain(std::string_view s) {
  if (s.empty()) return true;
  if (!maybeTyped(s[0])) return false;
  // "yes" is !!str under 1.2 but !!bool under 1.1, so it counts; "53:53" counts through the 1.1
  // base-60 integer.
  return Resolve12(s) != "!!str" || Resolve11(s) != "!!str";
}

namespace {

// Length of the UTF-8 sequence at s[i], or 0 when it is malformed.
std::size_t utf8Len(std::string_view s, std::size_t i, char32_t* cp) {
  // The lead byte gives the sequence length and its payload bits; the continuation bytes add six
  // bits each.
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n;
  char32_t v;
  if (b < 0x80) {
    *cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2;
    v = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    v = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    v = b & 0x07;
  } else {
    // A stray continuation byte or an invalid lead byte.
    return 0;
  }
  // A sequence cut off by the end of the text.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    v = (v << 6) | (c & 0x3F);
  }
  static constexpr std::array<char32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is the smallest value each length may encode, so overlong forms fail, as do values beyond
  // the Unicode range and surrogate halves.
  if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

bool printableCp(char32_t c) {
  // Tab is the one control character allowed.
  if (c == 0x09) return true;
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c <= 0x9F) return false;  // C1 controls, NEL among them
  if (c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  // The two noncharacters at the end of the basic plane.
  if (c == 0xFFFE || c == 0xFFFF) return false;
  return true;
}

}  // namespace

bool ValidUtf8(std::string_view s) {
  // Checks well-formedness only; control characters pass here, unlike in Printable.
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = utf8Len(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool Printable(std::string_view s, bool allowNewline) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A line feed passes only with allowNewline; carriage return, the other C0 controls and DEL
      // are rejected either way.
      if (b == '\n' ? !allowNewline : (b != '\t' && (b < 0x20 || b == 0x7F))) return false;
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = utf8Len(s, i, &cp);
    if (n == 0 || !printableCp(cp)) return false;
    i += n;
  }
  return true;
}

bool PlainSafe(std::string_view s, bool flow) {
  // An empty plain scalar would read back as null, not as the empty string.
  if (s.empty()) return false;
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  auto isFlowInd = [](char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; };
  char f = s[0];
  // A reader drops blanks at either end of a plain scalar.
  if (isBlank(f) || isBlank(s.back())) return false;
  // libyaml reads "?x" in a flow collection as a key and refuses ":x" there.
  if (flow && (f == '?' || f == ':')) return false;
  if (f == '-' || f == '?' || f == ':') {
    // "-x" may be plain in a block, but "- x" starts an entry, and "-" alone is too short.
    if (s.size() < 2 || isBlank(s[1]) || (flow && isFlowInd(s[1]))) return false;
    // A leading "---" would read as a document marker.
    if (f == '-' && s.starts_with("---")) return false;
  } else if (std::string_view(",[]{}#&*!|>'\"%@`").find(f) != std::string_view::npos) {
    return false;
  }
  // "..." at the start would end the document.
  if (s.starts_with("...")) return false;
  // A trailing colon would make the text read as a key.
  if (s.back() == ':') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // ": " inside starts a value; in flow context ":," ":]" or ":?" also break the scalar.
    if (c == ':' && i + 1 < s.size() &&
        (isBlank(s[i + 1]) || (flow && (isFlowInd(s[i + 1]) || s[i + 1] == '?'))))
      return false;
    // " #" starts a comment, while "a#b" stays one scalar.
    if (c == '#' && i > 0 && isBlank(s[i - 1])) return false;
    // In flow context any ',', '[', ']', '{' or '}' ends the scalar.
    if (flow && isFlowInd(c)) return false;
  }
  return Printable(s, false);
}

// No indicator rules apply here; any text that is printable on one line passes.
bool SingleQuoteSafe(std::string_view s) { return Printable(s, false); }

}  // namespace quorl::yaml
