// Fuzz check for the sign-in area's readers of outside input: auth.json (a
// file anyone with root may edit), Host / Origin / X-Forwarded-For header
// values and proxy ranges. The test below runs it over mutated inputs in
// every build; compiling this file with -DQUORL_LIBFUZZER and
// -fsanitize=fuzzer,address makes it a libFuzzer target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "auth/gate.h"
#include "auth/guards.h"
#include "auth/limiter.h"
#include "auth/store.h"
#include "http/testing.h"

namespace quorl::auth {

// Aborts when a decoded account record does not survive a second round, or
// when a header reader breaks its own invariant.
void CheckAuthInput(std::string_view input) {
  if (auto f = decodeAuthFile(input)) {
    const std::string text = encodeAuthFile(*f);
    auto again = decodeAuthFile(text);
    if (!again || encodeAuthFile(*again) != text) std::abort();
  }
  static const HostAllow allow("nas.example.org", "search lan\n", "proxy.example");
  (void)allow.allows(input);
  if (hostPart(input).size() > input.size()) std::abort();
  if (auto r = IPRange::Parse(input)) {
    if (!r->contains(r->addr)) std::abort();
    auto back = IPRange::Parse(r->String());
    if (!back || back->String() != r->String()) std::abort();
  }
  if (auto a = IPAddr::Parse(input)) {
    auto back = IPAddr::Parse(a->String());
    if (!back || back->String() != a->String()) std::abort();
  }
  (void)limitKey(input);
  auto req = http::MakeRequest("POST", "/api/x");
  req.headers().Set("Origin", input);
  (void)sameOrigin(req);
  req.headers().Del("Origin");
  req.headers().Set("Referer", input);
  (void)sameOrigin(req);
}

}  // namespace quorl::auth

#ifdef QUORL_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorl::auth::CheckAuthInput(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
#else
#include <gtest/gtest.h>

namespace quorl::auth {
namespace {

TEST(AuthFuzz, MutatedInputs) {
  const std::vector<std::string> seeds = {
      R"({"user":"admin","hash":"$2b$04$abc","sessions":{"ab":{"browser":"b","addr":"1.2.3.4",)"
      R"("created":"2026-12-12T07:00:00.5+01:00","lastUsed":"2026-12-12T07:00:00Z"}},)"
      R"("activity":[{"time":"2026-12-12T07:00:00Z","kind":"setup","addr":"host","text":"x"}],)"
      R"("seenAddrs":["1.2.3.4"]})",
      "[::1]:3567",
      "http://nas.example.org:3567/path?q#f",
      "10.88.0.0/16",
      "::ffff:192.0.2.1",
      "2001:db8::1/64",
  };
  std::mt19937 rng(12345);
  for (const auto& seed : seeds) {
    CheckAuthInput(seed);
    for (int i = 0; i < 400; i++) {
      std::string s = seed;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !s.empty(); e++) {
        std::size_t pos = rng() % s.size();
        switch (rng() % 3) {
          case 0:
            s[pos] = static_cast<char>(rng() % 256);
            break;
          case 1:
            s.erase(pos, 1 + rng() % 3);
            break;
          default:
            s.insert(pos, 1, "{}[]\":,/.%@\0x9"[rng() % 15]);
            break;
        }
      }
      CheckAuthInput(s);
    }
  }
}

}  // namespace
}  // namespace quorl::auth
#endif
