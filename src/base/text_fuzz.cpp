// Fuzz check for the text parsers that read outside input (durations, times,
// glob patterns, numbers, paths). text_test.cpp runs it over mutated inputs in
// every build; compiling this file with -DQUORL_LIBFUZZER and
// -fsanitize=fuzzer,address makes it a libFuzzer target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"

namespace quorl {

// Aborts when a parser accepts a text that does not survive formatting and a
// second parse, or when a helper breaks its own invariant.
void CheckTextInput(std::string_view input) {
  if (auto d = ParseDuration(input)) {
    auto again = ParseDuration(FormatDuration(*d));
    if (!again || *again != *d) std::abort();
  }
  if (auto t = ParseRFC3339WithOffset(input)) {
    auto again = ParseRFC3339WithOffset(FormatRFC3339(t->first, t->second));
    if (!again || again->first != t->first) std::abort();
  }
  if (auto n = ParseInt(input, 0)) {
    if (*ParseInt(std::to_string(*n)) != *n) std::abort();
  }
  std::string clean = CleanPath(input);
  if (CleanPath(clean) != clean) std::abort();
  // The first half as a pattern, the rest as a name.
  auto half = input.size() / 2;
  (void)GlobMatch(input.substr(0, half), input.substr(half));
  std::string quoted = Quote(input);
  for (char c : quoted)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
}

}  // namespace quorl

#ifdef QUORL_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorl::CheckTextInput(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
#endif
