/*
 * Decodes UTF-8 one code point at a time and trims white space by code point. TrimSpaceUnicode
 * steps with DecodeRune and classifies with IsSpaceRune, so an invalid byte reads as U+FFFD, which
 * is not space and ends the trim.
 */
#include "stack/utf8.h"

#include <vector>

namespace quorl::stack {

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {0, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t cp;
  char32_t min;
  // The lead byte gives the sequence length and its payload bits. min is the smallest value that
  // length may encode, used for the overlong check.
  if ((b0 & 0xE0) == 0xC0) {
    need = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A stray continuation byte or a lead byte of 0xF8 or more.
    return {0xFFFD, 1};
  }
  // A truncated sequence consumes a single byte, so the caller resumes at the next byte.
  if (s.size() < need) return {0xFFFD, 1};
  for (std::size_t i = 1; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    // For C3 A9: cp starts at 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80, giving
    // {0xE9, 2}.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, need};
}

bool IsSpaceRune(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The spaces U+2000 to U+200A.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimSpaceUnicode(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!IsSpaceRune(r.cp)) break;
    s.remove_prefix(r.len);
  }
  // Walk forward once, remembering where the last non-space rune ended.
  std::size_t end = 0;
  // Walks forward because a rune cannot be decoded from its last byte. For "ab  ", end ends at 2.
  for (std::size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s.substr(i));
    i += r.len;
    if (!IsSpaceRune(r.cp)) end = i;
  }
  return s.substr(0, end);
}

}  // namespace quorl::stack
