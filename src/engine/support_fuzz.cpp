// Fuzz check for the readers of container output in the engine helpers: the
// crash readers of an app's log and the process listing of the shell reaper.
// support_test.cpp runs it over mutated inputs in every build; compiled with
// -DQUORL_LIBFUZZER and -fsanitize=fuzzer,address by a C++23 clang it is a
// libFuzzer target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/support.h"

namespace quorl::engine {
namespace {

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

// Aborts when a reader breaks its contract on the input.
void CheckSupportInput(std::string_view input) {
  (void)CrashedInLog(input);
  std::string reason = CrashReason(input);
  if (!validUtf8(reason)) std::abort();
  if (reason.size() > 200 + 3) std::abort();
  for (auto pid : PidsWithEnv(input, "QUORL_SHELL=0123456789abcdef")) {
    if (pid <= 1) std::abort();
  }
}

}  // namespace quorl::engine

#ifdef QUORL_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorl::engine::CheckSupportInput(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
#endif
