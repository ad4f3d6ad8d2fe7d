// Generated secrets: the passwords and keys an install makes up for values
// the user left empty. They come from the system's cryptographic random
// source through RandomSource, abstract so that tests feed fixed bytes.
// The system source may be used from any thread; a fake is the test's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorl::manifest {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills out with random bytes. The system source is taken as always
  // available: it aborts the process rather than return weak bytes.
  virtual void Fill(std::span<std::uint8_t> out) = 0;
};

// The system's cryptographic random source.
RandomSource& SystemRandom();

// The 56 characters of generated passwords: letters and digits without the
// ones people confuse (l, o, I, O, 0, 1).
inline constexpr std::string_view kSecretAlphabet =
    "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// n characters of kSecretAlphabet, each drawn uniformly.
std::string randomSecret(RandomSource& rng, std::size_t n);
// 20 characters of kSecretAlphabet: the app's first login password.
std::string loginSecret(RandomSource& rng);
// 32 random bytes as 64 lower-case hexadecimal digits.
std::string hexSecret(RandomSource& rng);

}  // namespace quorl::manifest
