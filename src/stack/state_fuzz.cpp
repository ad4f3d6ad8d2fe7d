// Fuzz check for the readers of outside input in the stack store: state.json
// records and .env texts. state_test.cpp runs it over mutated records in every
// build; with a C++23 clang, compiling this file with -DQUORL_LIBFUZZER and
// -fsanitize=fuzzer,address makes it a libFuzzer target (the clang 14 of these
// machines cannot build the project).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stack/manager.h"
#include "stack/state.h"

namespace quorl::stack {

// Aborts when a record that reads without error does not survive a write and a
// second read unchanged.
void CheckStateInput(std::string_view input) {
  ParseEnv(input);
  auto first = DecodeState(input);
  if (!first) return;
  auto second = DecodeState(EncodeState(*first));
  if (!second || !(*second == *first)) std::abort();
}

}  // namespace quorl::stack

#ifdef QUORL_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorl::stack::CheckStateInput(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
#endif
