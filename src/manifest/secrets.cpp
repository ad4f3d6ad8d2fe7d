/*
 * Turns bytes from a RandomSource into secrets. randomSecret and loginSecret map each byte below
 * 224 to a character of kSecretAlphabet by taking it modulo 56 and skip the rest, while hexSecret
 * writes 32 bytes as hexadecimal. SystemSource reads the operating system's random bytes, and
 * SystemRandom hands out one shared instance of it. Manifest::MakeUpSecrets fills each made-up
 * variable whose value is missing or empty. It uses loginSecret for the variable that the login
 * password refers to and hexSecret for the others, and it returns the filled names sorted.
 */
#include "manifest/secrets.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__linux__)
#include <sys/random.h>
#else
#include <stdlib.h>
#endif

#include "manifest/manifest.h"

namespace quorl::manifest {
namespace {

// Bytes of 224 (4 x 56) and above are skipped, so that every character is
// equally likely.
constexpr unsigned kUnbiasedLimit = 4 * kSecretAlphabet.size();
static_assert(kSecretAlphabet.size() == 56 && kUnbiasedLimit == 224);

class SystemSource : public RandomSource {
 public:
  void Fill(std::span<std::uint8_t> out) override {
#if defined(__linux__)
    std::size_t done = 0;
    while (done < out.size()) {
      // getrandom may return fewer bytes than asked for, so the loop resumes at done until the
      // whole span is filled.
      ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        // A call interrupted by a signal is retried instead of being treated as a failure.
        if (errno == EINTR) continue;
        std::fprintf(stderr, "manifest: the random source failed: %s\n", std::strerror(errno));
        std::abort();
      }
      done += static_cast<std::size_t>(n);
    }
#else
    ::arc4random_buf(out.data(), out.size());
#endif
  }
};

}  // namespace

RandomSource& SystemRandom() {
  static SystemSource source;
  return source;
}

std::string randomSecret(RandomSource& rng, std::size_t n) {
  std::string out;
  out.reserve(n);
  // The eight spare bytes mean a few rejected bytes rarely need a second Fill. Setting next to the
  // end forces a Fill on the first pass, and for n of 0 the loop never runs.
  std::vector<std::uint8_t> buf(n + 8);
  std::size_t next = buf.size();
  while (out.size() < n) {
    if (next == buf.size()) {
      rng.Fill(buf);
      next = 0;
    }
    std::uint8_t b = buf[next++];
    // Each of the 56 characters has exactly four byte values in 0..223. For example, 230 is
    // skipped and 100 gives index 100 % 56 = 44.
    if (b >= kUnbiasedLimit) continue;
    out += kSecretAlphabet[b % kSecretAlphabet.size()];
  }
  return out;
}

std::string loginSecret(RandomSource& rng) {
  constexpr std::size_t kLength = 20;
  std::string out;
  std::uint8_t buf[32];
  while (out.size() < kLength) {
    rng.Fill(buf);
    for (std::uint8_t b : buf) {
      // Once 20 characters are taken, the remaining bytes of the 32-byte buffer are dropped. While
      // the result is still short, a new buffer is filled.
      if (out.size() == kLength) break;
      if (b >= kUnbiasedLimit) continue;
      out += kSecretAlphabet[b % kSecretAlphabet.size()];
    }
  }
  return out;
}

std::string hexSecret(RandomSource& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint8_t buf[32];
  rng.Fill(buf);
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : buf) {
    // The high nibble comes first, so byte 0xA7 becomes "a7".
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

std::vector<std::string> Manifest::MakeUpSecrets(Values& values, RandomSource& rng) const {
  std::string loginVar;
  if (Login) {
    std::string_view p = Login->Password;
    // The leading "${" and the trailing "}" are each stripped only when present, so "${PASS}"
    // gives "PASS".
    if (p.starts_with("${")) p.remove_prefix(2);
    if (p.ends_with("}")) p.remove_suffix(1);
    loginVar = p;
  }
  std::vector<std::string> filled;
  for (const auto& v : Variables) {
    if (!v.MadeUp()) continue;
    auto it = values.find(v.Name);
    // A non-empty value is kept as it is, and an empty string counts as missing.
    if (it != values.end() && !it->second.empty()) continue;
    values[v.Name] = Login && v.Name == loginVar ? loginSecret(rng) : hexSecret(rng);
    filled.push_back(v.Name);
  }
  // Sorting makes the returned list independent of the order of Variables.
  std::sort(filled.begin(), filled.end());
  return filled;
}

std::vector<std::string> Manifest::MakeUpSecrets(Values& values) const {
  return MakeUpSecrets(values, SystemRandom());
}

}  // namespace quorl::manifest
