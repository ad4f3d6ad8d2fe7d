// Small UTF-8 helpers private to the stack module: decoding one code point and
// trimming Unicode white space the way the store's text rules ask. Pure
// functions; any thread may call them.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorl::stack {

// The code point at the start of s and its length in bytes. Invalid or
// truncated sequences decode as U+FFFD with length 1; an empty s gives length 0.
struct Rune {
  char32_t cp = 0;
  std::size_t len = 0;
};
Rune DecodeRune(std::string_view s);

// True for Unicode white space (ASCII blanks, NEL, NBSP and the Z* spaces).
bool IsSpaceRune(char32_t cp);

// s without leading and trailing Unicode white space.
std::string_view TrimSpaceUnicode(std::string_view s);

}  // namespace quorl::stack
